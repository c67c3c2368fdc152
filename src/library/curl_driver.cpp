#include "library/curl_driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <new>
#include <system_error>

namespace bookdrop {

namespace asio = boost::asio;

namespace {

// What the event loop watches for one of curl's sockets: a duplicate of it. curl closes some
// descriptors without telling us (the resolver's socket pair), and the number of a closed one
// may already belong to another connection of the process; deregistering such a number from the
// reactor would silence that connection. A duplicate's number is ours until we close it.
struct Watch {
    Watch(const asio::any_io_executor& executor, curl_socket_t socket, int what)
        : socket(socket), what(what), descriptor(executor) {
        const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
        boost::system::error_code ec;
        descriptor.assign(copy, ec);
        if (ec) {
            ::close(copy);
            throw std::system_error(ec);
        }
    }
    ~Watch() {
        // Waits still pending end with operation_aborted and find their Watch gone.
        const int copy = descriptor.release();
        if (copy >= 0) ::close(copy);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    const curl_socket_t socket;
    // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT.
    const int what;
    asio::posix::stream_descriptor descriptor;
};

}  // namespace

struct CurlDriver::State : std::enable_shared_from_this<State> {
    explicit State(asio::any_io_executor executor)
        : executor(executor), timer(executor), done(executor), multi(curl_multi_init()) {
        if (multi == nullptr) throw std::bad_alloc();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    ~State() {
        // Closes the cached connections, which still calls on_socket for each.
        curl_multi_cleanup(multi);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // curl wants `what` on socket, or nothing more (CURL_POLL_REMOVE). Errors go back as -1, which
    // fails the transfer; no exception may cross into curl.
    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto& state = *static_cast<State*>(user);
        state.watches.erase(socket);
        if (what == CURL_POLL_REMOVE) return 0;
        try {
            state.watch(socket, what);
        } catch (const std::exception&) {
            return -1;
        }
        return 0;
    }

    // A fresh registration for every wait: the reactor is edge-triggered and waits are not tried
    // at once, so a socket curl left readable would never wake a wait on the old one, while a
    // new registration reports what is ready now.
    void watch(curl_socket_t socket, int what) {
        auto watch = std::make_shared<Watch>(executor, socket, what);
        watches.insert_or_assign(socket, watch);
        if (what & CURL_POLL_IN) wait_for(watch, asio::posix::descriptor_base::wait_read);
        if (what & CURL_POLL_OUT) wait_for(watch, asio::posix::descriptor_base::wait_write);
    }

    // curl must not be called from inside its own callback, so the wake-up is always a timer,
    // also for a timeout of 0.
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& state = *static_cast<State*>(user);
        state.timer.cancel();
        if (timeout_ms < 0) return 0;
        try {
            state.timer.expires_after(std::chrono::milliseconds(timeout_ms));
            state.timer.async_wait([weak = state.weak_from_this()](boost::system::error_code ec) {
                auto self = weak.lock();
                if (self && !ec) self->act(CURL_SOCKET_TIMEOUT, 0);
            });
        } catch (const std::exception&) {
            return -1;
        }
        return 0;
    }

    void wait_for(const std::shared_ptr<Watch>& watch, asio::posix::descriptor_base::wait_type type) {
        const int ready = type == asio::posix::descriptor_base::wait_read ? CURL_CSELECT_IN
                                                                          : CURL_CSELECT_OUT;
        watch->descriptor.async_wait(
            type, [weak = weak_from_this(), watched = std::weak_ptr<Watch>(watch),
                   ready](boost::system::error_code ec) {
                auto self = weak.lock();
                auto watch = watched.lock();
                // A Watch that is gone was replaced or removed by curl, and its waits with it.
                if (!self || !watch || ec == asio::error::operation_aborted) return;
                self->act(watch->socket, ec ? CURL_CSELECT_ERR : ready);
                const auto current = self->watches.find(watch->socket);
                if (ec || current == self->watches.end() || current->second != watch) return;
                try {
                    self->watch(watch->socket, watch->what);
                } catch (const std::exception&) {
                    // Out of descriptors: curl's own time limit ends the transfer.
                    self->watches.erase(watch->socket);
                }
            });
    }

    void act(curl_socket_t socket, int events) {
        int running = 0;
        curl_multi_socket_action(multi, socket, events, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == current) {
                result = message->data.result;
                done.cancel();
            }
        }
    }

    asio::any_io_executor executor;
    asio::steady_timer timer;
    // Never expires: cancelled to wake the transfer's coroutine.
    asio::steady_timer done;
    CURLM* const multi;
    std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
    CURL* current = nullptr;
    std::optional<CURLcode> result;
};

asio::awaitable<std::optional<CURLcode>> CurlDriver::perform(CURL* easy) {
    if (!state_) {
        try {
            state_ = std::make_shared<State>(executor_);
        } catch (const std::bad_alloc&) {
            co_return CURLE_OUT_OF_MEMORY;
        }
    }
    State& state = *state_;
    state.result.reset();
    if (curl_multi_add_handle(state.multi, easy) != CURLM_OK) co_return CURLE_FAILED_INIT;
    state.current = easy;
    // However the wait ends, cancelled or unwound, curl lets go of the handle.
    struct Detach {
        State& state;
        CURL* easy;
        ~Detach() {
            curl_multi_remove_handle(state.multi, easy);
            state.current = nullptr;
        }
    } detach{state, easy};
    state.done.expires_at(std::chrono::steady_clock::time_point::max());
    if (!state.result) co_await state.done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return state.result;
}

}  // namespace bookdrop
