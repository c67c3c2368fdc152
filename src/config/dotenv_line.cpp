#include "config/dotenv_line.hpp"

#include "config/dotenv_text.hpp"

namespace bookdrop {
namespace {

using LineResult = boost::system::result<std::optional<DotenvVariable>, DotenvLineError>;
using ValueResult = boost::system::result<std::string, DotenvLineError>;

bool is_name_start(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char32_t c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }

class ValueParser {
public:
    ValueParser(std::u32string_view value, const DotenvSubstitute& substitute)
        : value_(value), substitute_(substitute) {}

    ValueResult parse() {
        for (std::size_t i = 0; i < value_.size(); ++i) {
            const char32_t c = value_[i];
            if (after_value_) {
                if (is_blank(c)) continue;
                if (c == '#') break;
                return fail(i, "only a comment may follow an unquoted space");
            }
            if (escaped_) {
                escaped_ = false;
                if (!take_escape(c)) return fail(i, "unknown escape");
                continue;
            }
            if (substitution_ == Substitution::Braced) {
                if (c == '}') {
                    end_substitution();
                } else {
                    name_.push_back(c);
                }
                continue;
            }
            if (substitution_ == Substitution::Bare) {
                if (is_letter_or_digit(c)) {
                    name_.push_back(c);
                    continue;
                }
                if (c == '{' && name_.empty()) {
                    substitution_ = Substitution::Braced;
                    continue;
                }
                // The character that ends a bare name means what it would mean without the
                // substitution before it, so "$A" closes its quotes and $A$B chains.
                end_substitution();
            }
            if (!take(c)) return fail(i, "NUL character");
        }
        if (section_ == Section::Literal) return fail(value_.size(), "unterminated single quote");
        if (section_ == Section::Quoted) return fail(value_.size(), "unterminated double quote");
        if (substitution_ == Substitution::Braced) return fail(value_.size(), "unterminated ${");
        if (substitution_ == Substitution::Bare) end_substitution();
        return ValueResult(boost::system::in_place_value, std::move(out_));
    }

private:
    enum class Section { Plain, Literal, Quoted };
    enum class Substitution { None, Bare, Braced };

    // False for a character that cannot be part of an environment value.
    bool take(char32_t c) {
        switch (section_) {
            case Section::Literal:
                if (c == '\'') {
                    section_ = Section::Plain;
                    return true;
                }
                return append(c);
            case Section::Quoted:
                if (c == '"') {
                    section_ = Section::Plain;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '$') {
                    substitution_ = Substitution::Bare;
                } else {
                    return append(c);
                }
                return true;
            case Section::Plain:
                if (c == '\'') {
                    section_ = Section::Literal;
                } else if (c == '"') {
                    section_ = Section::Quoted;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '$') {
                    substitution_ = Substitution::Bare;
                } else if (is_blank(c)) {
                    after_value_ = true;
                } else {
                    return append(c);
                }
                return true;
        }
        return true;
    }

    bool take_escape(char32_t c) {
        if (c == 'n') return append('\n');
        return std::u32string_view(U"\\'\"$ ").find(c) != std::u32string_view::npos && append(c);
    }

    bool append(char32_t c) {
        if (c == 0) return false;
        append_utf8(out_, c);
        return true;
    }

    // A "$" without a name, and "${}", contribute nothing.
    void end_substitution() {
        if (!name_.empty()) out_ += substitute_(encode_utf8(name_));
        name_.clear();
        substitution_ = Substitution::None;
    }

    ValueResult fail(std::size_t position, const char* reason) const {
        return DotenvLineError{encode_utf8(value_), position, reason};
    }

    std::u32string_view value_;
    const DotenvSubstitute& substitute_;
    std::string out_;
    std::u32string name_;
    Section section_ = Section::Plain;
    Substitution substitution_ = Substitution::None;
    bool escaped_ = false;
    bool after_value_ = false;
};

}  // namespace

LineResult parse_dotenv_line(std::string_view raw, const DotenvSubstitute& substitute) {
    auto decoded = decode_utf8(raw);
    if (!decoded) return DotenvLineError{std::string(raw), 0, "not valid UTF-8"};
    std::u32string_view line = *decoded;
    while (!line.empty() && is_unicode_whitespace(line.back())) line.remove_suffix(1);

    std::size_t pos = 0;
    auto skip_whitespace = [&] {
        while (pos < line.size() && is_unicode_whitespace(line[pos])) ++pos;
    };
    auto line_error = [&](const char* reason) {
        return DotenvLineError{std::string(raw), pos, reason};
    };
    auto read_name = [&]() -> std::optional<std::string> {
        if (pos == line.size() || !is_name_start(line[pos])) return std::nullopt;
        const std::size_t start = pos;
        while (pos < line.size() && is_name_char(line[pos])) ++pos;
        return encode_utf8(line.substr(start, pos - start));
    };
    auto read_equals = [&] {
        if (pos == line.size() || line[pos] != '=') return false;
        ++pos;
        return true;
    };

    skip_whitespace();
    if (pos == line.size() || line[pos] == '#') return std::nullopt;
    auto name = read_name();
    if (!name) return line_error("expected a name");
    skip_whitespace();
    if (!read_equals()) {
        if (*name != "export") return line_error("expected '='");
        name = read_name();
        if (!name) return line_error("expected a name");
        skip_whitespace();
        if (!read_equals()) return line_error("expected '='");
    }
    skip_whitespace();

    std::u32string_view value = line.substr(pos);
    if (value.empty() || value.front() == '#') return DotenvVariable{std::move(*name), {}};
    auto parsed = ValueParser(value, substitute).parse();
    if (!parsed) return parsed.error();
    return DotenvVariable{std::move(*name), std::move(*parsed)};
}

}  // namespace bookdrop
