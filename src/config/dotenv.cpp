#include "config/dotenv.hpp"

namespace bookdrop {

std::string DotenvError::describe() const { return message; }

boost::system::result<std::filesystem::path, DotenvError> load_dotenv() {
    return DotenvError{DotenvError::Kind::NotFound, "path not found"};
}

}  // namespace bookdrop
