#include "runtime/io_threads.hpp"

#include <sched.h>

namespace bookdrop {

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

IoThreads::IoThreads(boost::asio::io_context& context, std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([&context] { context.run(); });
}

IoThreads::~IoThreads() {
    for (auto& thread : threads_) thread.join();
}

}  // namespace bookdrop
