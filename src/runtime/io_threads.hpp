// The event loop: one io_context, driven by the main thread plus one worker per processor the
// process may run on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <thread>
#include <vector>

namespace bookdrop {

// Processors in this process's affinity mask (at least one).
std::size_t available_processors();

class IoThreads {
public:
    explicit IoThreads(boost::asio::io_context& context, std::size_t count);
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

private:
    std::vector<std::thread> threads_;
};

}  // namespace bookdrop
