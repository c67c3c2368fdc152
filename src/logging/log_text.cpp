#include "logging/log_text.hpp"

#include <cstdio>

namespace bookdrop {
namespace {

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
}

}  // namespace

LogText& LogText::operator+=(std::string_view text) {
    text_ += text;
    return *this;
}

LogText& LogText::operator+=(RequestText text) {
    from_request_.emplace_back(text_.size(), text.text.size());
    text_ += text.text;
    return *this;
}

LogText operator+(std::string_view left, const LogText& right) {
    LogText joined{std::string(left)};
    joined.text_ += right.text_;
    for (const auto& [offset, length] : right.from_request_) {
        joined.from_request_.emplace_back(offset + left.size(), length);
    }
    return joined;
}

std::string LogText::for_console() const {
    if (from_request_.empty()) return text_;
    std::string out;
    out.reserve(text_.size());
    std::size_t done = 0;
    for (const auto& [offset, length] : from_request_) {
        out.append(text_, done, offset - done);
        append_escaped(out, std::string_view(text_).substr(offset, length));
        done = offset + length;
    }
    out.append(text_, done);
    return out;
}

}  // namespace bookdrop
