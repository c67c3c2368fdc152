#include "upload/body_failure.hpp"

#include "http/body/body_error.hpp"

namespace bookdrop {

StorageError::Stage stage_of_body_failure(const boost::system::error_code& ec) {
    if (http::is_idle_body(ec)) return StorageError::Stage::body_idle;
    if (http::is_malformed_body(ec)) return StorageError::Stage::malformed_body;
    return StorageError::Stage::client_left;
}

}  // namespace bookdrop
