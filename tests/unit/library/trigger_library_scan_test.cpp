#include "library/trigger_library_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "config/scoped_env.hpp"
#include "logging/log_budget.hpp"

namespace bookdrop {
namespace {

using test::ScopedEnv;

// A scan reports as the service, but the request that caused it goes on: what it writes after
// the scan must still draw from its client's budget, so a flood past the burst is held back.
TEST(TriggerLibraryScan, LeavesTheCallersRecordsChargedToItsClient) {
    ScopedEnv no_journal("JOURNAL_STREAM", std::nullopt);
    ScopedEnv no_kavita("KAVITA_URL", std::nullopt);
    const std::string client = "192.0.2.92";
    Logging logging = Logging::create();
    logging.attribute_to(client);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    boost::asio::io_context context;
    boost::asio::co_spawn(context, trigger_library_scan("Books", logging), boost::asio::detached);
    context.run();
    const int flood = 2 * static_cast<int>(LogBudgets::default_burst);
    for (int i = 0; i < flood; ++i) logging.info("after the scan");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("KAVITA_URL needs to be set"), std::string::npos) << err;
    EXPECT_LT(std::count(out.begin(), out.end(), '\n'), flood);
}

}  // namespace
}  // namespace bookdrop
