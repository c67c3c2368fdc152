#include "upload/upload_slots.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace bookdrop {
namespace {

std::atomic<std::size_t> in_progress{0};

}  // namespace

std::size_t UploadSlot::default_limit() {
    static const std::size_t limit = [] {
        // A system-call filter that denies prlimit64 (the unit's ~@resources) keeps the limit
        // from us: the unit's own LimitNOFILE=65536 is then what applies.
        constexpr std::size_t unit_limit = 65536;
        rlimit descriptors{};
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) {
            return unit_limit / 4;
        }
        return std::max<std::size_t>(16, static_cast<std::size_t>(descriptors.rlim_cur) / 4);
    }();
    return limit;
}

std::optional<UploadSlot> UploadSlot::try_take(std::size_t limit) {
    std::size_t current = in_progress.load(std::memory_order_relaxed);
    do {
        if (current >= limit) return std::nullopt;
    } while (!in_progress.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return UploadSlot();
}

UploadSlot::~UploadSlot() {
    if (held_) in_progress.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace bookdrop
