// Unfinished uploads expire a day after they were created or an hour after their last byte; this
// removes them at start-up and then every few minutes, so abandoned ones give their places back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "logging/logging.hpp"
#include "resumable/upload_store.hpp"

namespace bookdrop {

inline constexpr std::chrono::minutes sweep_interval{10};

// Blocking: the sweep at start-up, before any request is served.
void sweep_expired(UploadStore& store, Logging& logging);

// Runs until the process ends.
boost::asio::awaitable<void> sweep_regularly(std::shared_ptr<UploadStore> store, Logging logging);

}  // namespace bookdrop
