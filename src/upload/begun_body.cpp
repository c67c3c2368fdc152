#include "upload/begun_body.hpp"

#include <utility>

namespace bookdrop {

namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> BegunBody::await_first_bytes() {
    first_ = co_await body_.next_chunk();
    co_return first_->has_value() ? boost::system::error_code{} : first_->error();
}

asio::awaitable<boost::system::result<std::string_view>> BegunBody::next_chunk() {
    if (first_) co_return *std::exchange(first_, std::nullopt);
    co_return co_await body_.next_chunk();
}

bool BegunBody::complete() const {
    // The awaited chunk still counts as not handed out, unless it is the end itself.
    if (first_) return first_->has_value() && first_->value().empty();
    return body_.complete();
}

void BegunBody::release_held() {
    first_.reset();
    body_.release_held();
}

}  // namespace bookdrop
