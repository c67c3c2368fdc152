// The claim on an upload for a newer request. A request still appending to it, in this process or
// in another instance sharing the library, is asked to end, which it does by saving what it has
// (so the newer request never tells an outdated offset); the newer one waits for that up to
// supersede_limit and is then refused as busy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <string>

#include "resumable/upload_store.hpp"

namespace bookdrop {

// An append notices the request at its next chunk, or within a second while its client is silent;
// what it then saves is at most one checkpoint's worth of writing and syncing.
inline constexpr std::chrono::seconds supersede_limit{15};

boost::asio::awaitable<boost::system::result<UploadStore::Claim, UploadStore::ClaimRefusal>>
claim_upload(UploadStore& store, std::string id);

}  // namespace bookdrop
