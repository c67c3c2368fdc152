#include "upload/byte_sequence_dictionary.hpp"

#include <optional>
#include <unordered_map>

#include "upload/base64.hpp"

namespace bookdrop {

namespace {

bool is_lcalpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_lcalpha(c) || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110's tchar.
bool is_tchar(char c) {
    return is_alpha(c) || is_digit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class Parser {
  public:
    Parser(std::string_view input, std::size_t max_members)
        : input_(input), max_members_(max_members) {}

    boost::system::result<std::vector<ByteSequenceMember>, std::string> dictionary() {
        std::vector<ByteSequenceMember> members;
        std::unordered_map<std::string, std::size_t> place_of;
        std::size_t seen = 0;
        skip_spaces();
        while (!at_end()) {
            if (++seen > max_members_) {
                return "more than " + std::to_string(max_members_) + " members";
            }
            auto key = this->key();
            if (!key) return syntax_error();
            if (!take('=')) {
                // A bare key is the boolean true.
                return "member '" + *key + "' is not a byte sequence";
            }
            if (peek() != ':') {
                if (!bare_item() && peek() != '(') return syntax_error();
                return "member '" + *key + "' is not a byte sequence";
            }
            auto bytes = byte_sequence();
            if (!bytes) return "member '" + *key + "' is not a valid byte sequence";
            if (!parameters()) return syntax_error();
            const auto [place, added] = place_of.try_emplace(*key, members.size());
            if (added) {
                members.push_back({std::move(*key), std::move(*bytes)});
            } else {
                members[place->second].bytes = std::move(*bytes);
            }
            skip_whitespace();
            if (at_end()) break;
            if (!take(',')) return syntax_error();
            skip_whitespace();
            if (at_end()) return syntax_error();
        }
        return members;
    }

  private:
    bool at_end() const { return pos_ == input_.size(); }
    char peek() const { return at_end() ? '\0' : input_[pos_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    void skip_spaces() {
        while (peek() == ' ') ++pos_;
    }
    void skip_whitespace() {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }

    std::string syntax_error() const {
        return "not a structured-field dictionary (at character " + std::to_string(pos_ + 1) + ")";
    }

    std::optional<std::string> key() {
        if (!is_lcalpha(peek()) && peek() != '*') return std::nullopt;
        const std::size_t start = pos_;
        while (is_lcalpha(peek()) || is_digit(peek()) || peek() == '_' || peek() == '-' ||
               peek() == '.' || peek() == '*') {
            ++pos_;
        }
        return std::string(input_.substr(start, pos_ - start));
    }

    std::optional<std::string> byte_sequence() {
        if (!take(':')) return std::nullopt;
        const std::size_t close = input_.find(':', pos_);
        if (close == std::string_view::npos) return std::nullopt;
        auto bytes = base64_decode(input_.substr(pos_, close - pos_));
        pos_ = close + 1;
        return bytes;
    }

    // Parameter values may be any bare item; only whether they parse matters.
    bool bare_item() {
        const char c = peek();
        if (c == '-' || is_digit(c)) return number();
        if (c == '"') return string();
        if (c == ':') return byte_sequence().has_value();
        if (c == '?') return boolean();
        if (is_alpha(c) || c == '*') return token();
        return false;
    }

    bool number() {
        take('-');
        std::size_t integer_digits = 0;
        for (; is_digit(peek()); ++pos_) ++integer_digits;
        if (integer_digits == 0) return false;
        if (!take('.')) return integer_digits <= 15;
        std::size_t fraction_digits = 0;
        for (; is_digit(peek()); ++pos_) ++fraction_digits;
        return integer_digits <= 12 && fraction_digits >= 1 && fraction_digits <= 3;
    }

    bool string() {
        take('"');
        while (!at_end()) {
            const char c = input_[pos_++];
            if (c == '"') return true;
            if (c == '\\') {
                if (peek() != '"' && peek() != '\\') return false;
                ++pos_;
            } else if (c < 0x20 || c > 0x7E) {
                return false;
            }
        }
        return false;
    }

    bool boolean() {
        take('?');
        return take('0') || take('1');
    }

    bool token() {
        ++pos_;
        while (is_tchar(peek()) || peek() == ':' || peek() == '/') ++pos_;
        return true;
    }

    bool parameters() {
        while (take(';')) {
            skip_spaces();
            if (!key()) return false;
            if (take('=') && !bare_item()) return false;
        }
        return true;
    }

    std::string_view input_;
    const std::size_t max_members_;
    std::size_t pos_ = 0;
};

}  // namespace

boost::system::result<std::vector<ByteSequenceMember>, std::string> parse_byte_sequence_dictionary(
    std::string_view field, std::size_t max_members) {
    return Parser(field, max_members).dictionary();
}

}  // namespace bookdrop
