// Unfinished uploads expire a day after they were created; this removes them at start-up and
// then every hour, so abandoned parts do not stay in the library's folders.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "logging/logging.hpp"
#include "resumable/upload_store.hpp"

namespace bookdrop {

inline constexpr std::chrono::hours sweep_interval{1};

// Blocking: the sweep at start-up, before any request is served.
void sweep_expired(UploadStore& store, Logging& logging);

// Runs until the process ends.
boost::asio::awaitable<void> sweep_hourly(std::shared_ptr<UploadStore> store, Logging logging);

}  // namespace bookdrop
