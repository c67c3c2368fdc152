// The text of a report, built from the operator's own words and from text a client sent. On the
// console the client's part is written with its control characters (other than tab) and DEL as
// \u{..} escapes, so that a name holding a line break cannot make one report look like two; the
// journal, whose messages are length-prefixed, gets the exact text, and so do the operator's
// words everywhere (a directory setting holding a newline is printed with it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bookdrop {

// Marks text that came with a request: from_request(piece).
struct RequestText {
    std::string_view text;
};

inline RequestText from_request(std::string_view text) { return RequestText{text}; }

class LogText {
  public:
    LogText(std::string text) : text_(std::move(text)) {}
    LogText(const char* text) : text_(text) {}

    LogText& operator+=(std::string_view text);
    LogText& operator+=(RequestText text);
    friend LogText operator+(std::string_view left, const LogText& right);

    const std::string& exact() const { return text_; }
    std::string for_console() const;

  private:
    std::string text_;
    // Offset and length of each part that came with a request, in order.
    std::vector<std::pair<std::size_t, std::size_t>> from_request_;
};

// Free functions, not hidden friends, so that "words" + from_request(text) finds them.
inline LogText operator+(LogText left, std::string_view right) { return std::move(left += right); }
inline LogText operator+(LogText left, RequestText right) { return std::move(left += right); }

}  // namespace bookdrop
