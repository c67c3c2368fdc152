#include "journal/journal_entry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bookdrop {
namespace {

using namespace std::string_literals;

struct EntryCase {
    const char* name;
    LogRecord record;
    std::string identifier;
    std::string expected;
};

const LogField key_values[] = {{"peer.addr", "::1"}, {"2nd-try", "a\nb"}, {"__", "dropped"}};

class EncodeJournalEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(EncodeJournalEntry, WritesFieldsInOrderAndForm) {
    const EntryCase& entry = GetParam();
    EXPECT_EQ(encode_journal_entry(entry.record, entry.identifier, 1234), entry.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, EncodeJournalEntry,
    testing::Values(
        EntryCase{"facade_report",
                  {LogLevel::Info, "api_backend::logging", "api_backend::logging",
                   "src/logging/logging.cpp", 42, "[INFO] hello", {}},
                  "bookdrop",
                  "PRIORITY=5\n"
                  "MESSAGE\n\x0c\0\0\0\0\0\0\0[INFO] hello\n"
                  "SYSLOG_PID=1234\n"
                  "SYSLOG_IDENTIFIER=bookdrop\n"
                  "CODE_FILE=src/logging/logging.cpp\n"
                  "CODE_MODULE=api_backend::logging\n"
                  "CODE_LINE=42\n"
                  "TARGET=api_backend::logging\n"s},
        EntryCase{"newlines_switch_to_length_prefix",
                  {LogLevel::Error, "odd\ntarget", "", "", std::nullopt, "one\ntwo", {}},
                  "bookdrop",
                  "PRIORITY=3\n"
                  "MESSAGE\n\x07\0\0\0\0\0\0\0one\ntwo\n"
                  "SYSLOG_PID=1234\n"
                  "SYSLOG_IDENTIFIER=bookdrop\n"
                  "TARGET\n\x0a\0\0\0\0\0\0\0odd\ntarget\n"s},
        EntryCase{"empty_identifier_and_location_left_out",
                  {LogLevel::Trace, "bookdrop::http", "", "", std::nullopt, "", {}},
                  "",
                  "PRIORITY=7\n"
                  "MESSAGE\n\0\0\0\0\0\0\0\0\n"
                  "SYSLOG_PID=1234\n"
                  "TARGET=bookdrop::http\n"s},
        EntryCase{"key_values_follow_target",
                  {LogLevel::Warn, "bookdrop::h2", "bookdrop::h2", "", 7, "reset", key_values},
                  "bookdrop",
                  "PRIORITY=4\n"
                  "MESSAGE\n\x05\0\0\0\0\0\0\0reset\n"
                  "SYSLOG_PID=1234\n"
                  "SYSLOG_IDENTIFIER=bookdrop\n"
                  "CODE_MODULE=bookdrop::h2\n"
                  "CODE_LINE=7\n"
                  "TARGET=bookdrop::h2\n"
                  "PEER_ADDR\n\x03\0\0\0\0\0\0\0::1\n"
                  "ND_TRY\n\x03\0\0\0\0\0\0\0a\nb\n"s},
        EntryCase{"debug_priority",
                  {LogLevel::Debug, "bookdrop::client", "", "", std::nullopt, "x", {}},
                  "bookdrop",
                  "PRIORITY=6\n"
                  "MESSAGE\n\x01\0\0\0\0\0\0\0x\n"
                  "SYSLOG_PID=1234\n"
                  "SYSLOG_IDENTIFIER=bookdrop\n"
                  "TARGET=bookdrop::client\n"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeJournalEntry, LengthIsSixtyFourBitLittleEndian) {
    const std::string message(0x010203, 'm');
    const LogRecord record{LogLevel::Info, "t", "", "", std::nullopt, message, {}};
    const std::string entry = encode_journal_entry(record, "", 1);
    const std::string prefix = "PRIORITY=5\nMESSAGE\n\x03\x02\x01\0\0\0\0\0"s;
    ASSERT_GT(entry.size(), prefix.size() + message.size());
    EXPECT_EQ(entry.substr(0, prefix.size()), prefix);
    EXPECT_EQ(entry.substr(prefix.size(), message.size() + 1), message + "\n");
}

TEST(JournalFieldName, MakesKeysAcceptableToJournald) {
    const std::pair<std::string, std::string> cases[] = {
        {"status", "STATUS"},
        {"Peer.Addr", "PEER_ADDR"},
        {"_private", "PRIVATE"},
        {"42_answer", "ANSWER"},
        {"-x-", "X_"},
        {"h2_stream_7", "H2_STREAM_7"},
        {"cl\xC3\xA9", "CL__"},
        {"___", ""},
        {"", ""},
        {std::string(80, 'k'), std::string(64, 'K')},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(journal_field_name(key), name) << key;
}

}  // namespace
}  // namespace bookdrop
