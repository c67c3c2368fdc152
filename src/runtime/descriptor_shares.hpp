// How the process's descriptors are shared out, so that none of its work fails for want of one:
// uploads in progress get slots, each priced at the most an upload holds at once besides its
// connection, and connections get what is left. Past its slots an upload is answered 503, past
// the connections the listener waits for one to close; neither then meets the descriptor limit.
#pragma once

#include <cstddef>

namespace bookdrop {

// At its fullest an upload holds, besides its connection, either its file and the folder it syncs
// (a resumable one: the record's lock and the part, and the record being read or replaced) or
// the Kavita request: the multi handle's socket pair, the TCP connection (two while a host name's
// addresses race) and the event loop's duplicate of each, and the resolver's socket pair.
inline constexpr std::size_t descriptors_per_upload = 8;

// Never shared out: the journal connecting again, the sweep of unfinished uploads, and
// whatever else the process opens for a moment, outside any upload.
inline constexpr std::size_t descriptors_in_reserve = 16;

struct DescriptorShares {
    std::size_t upload_slots;
    std::size_t connections;
};

// Half of what is free goes to upload slots (at least one), the rest to connections (at least
// as many as there are slots).
DescriptorShares shares_of(std::size_t limit, std::size_t in_use);

// The shares of this process's descriptor limit, from the descriptors it has open at the first
// call: made before the listener accepts anything, they are the ones it always holds.
const DescriptorShares& descriptor_shares();

}  // namespace bookdrop
