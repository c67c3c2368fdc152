#include "http/h2/unread.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace bookdrop::http {

Unread unread(boost::asio::ip::tcp::socket& socket) {
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Unread::bytes;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Unread::nothing;
    return Unread::end;
}

}  // namespace bookdrop::http
