#include "runtime/descriptor_shares.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace bookdrop {
namespace {

// A system-call filter that denies prlimit64 (the unit's ~@resources) keeps the limit from us:
// the unit's own LimitNOFILE=65536 is then what applies.
constexpr std::size_t unit_limit = 65536;
// Where /proc is not there to count them: the standard streams, the journal's socket, the
// event loops' own, the listener and a margin.
constexpr std::size_t assumed_in_use = 32;

std::size_t descriptor_limit() {
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) {
        return unit_limit;
    }
    return static_cast<std::size_t>(descriptors.rlim_cur);
}

std::size_t descriptors_in_use() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return assumed_in_use;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(listing);
    // The listing's own descriptor was among them.
    return count - 1;
}

}  // namespace

DescriptorShares shares_of(std::size_t limit, std::size_t in_use) {
    const std::size_t taken = in_use + descriptors_in_reserve;
    const std::size_t free = limit > taken ? limit - taken : 0;
    const std::size_t slots = std::max<std::size_t>(1, free / 2 / descriptors_per_upload);
    const std::size_t left = free > slots * descriptors_per_upload ? free - slots * descriptors_per_upload : 0;
    return {slots, std::max(slots, left)};
}

const DescriptorShares& descriptor_shares() {
    static const DescriptorShares shares = shares_of(descriptor_limit(), descriptors_in_use());
    return shares;
}

}  // namespace bookdrop
