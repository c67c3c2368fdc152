#include "library/plugin_auth_response.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cstdint>
#include <utility>

namespace bookdrop {
namespace {

namespace json = boost::json;
using boost::system::error_code;

enum class FieldKind { Text, Any };

struct Field {
    std::string_view name;
    FieldKind kind;
};

// Declared order: it decides the array form and which absent member is reported first.
constexpr std::array<Field, 7> fields{{
    {"username", FieldKind::Text},
    {"token", FieldKind::Text},
    {"refreshToken", FieldKind::Text},
    {"apiKey", FieldKind::Text},
    {"preferences", FieldKind::Any},
    {"ageRestriction", FieldKind::Any},
    {"kavitaVersion", FieldKind::Text},
}};

constexpr int skipped = -1;
constexpr std::string_view record_name = "struct PluginAuthResponse";

enum class Kind { Null, Boolean, Integer, Float, String, Map, Sequence };

// The JSON parser's events turned into the record. Depth 0 is the document, depth 1 the members
// or elements of the record's own object or array; deeper values belong to a member and are
// either captured (preferences, ageRestriction) or skipped (unknown members).
class ReplyHandler {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code& ec) { return open(Kind::Map, ec); }
    bool on_array_begin(error_code& ec) { return open(Kind::Sequence, ec); }
    bool on_object_end(std::size_t n, error_code& ec) { return close(Kind::Map, n, ec); }
    bool on_array_end(std::size_t n, error_code& ec) { return close(Kind::Sequence, n, ec); }

    bool on_key_part(json::string_view part, std::size_t, error_code&) { return gather(part); }
    bool on_key(json::string_view part, std::size_t, error_code& ec) {
        gather(part);
        return key(ec);
    }
    bool on_string_part(json::string_view part, std::size_t, error_code&) { return gather(part); }
    bool on_string(json::string_view part, std::size_t, error_code& ec) {
        gather(part);
        return scalar(
            Kind::String, [this](json::value_stack& stack) { stack.push_string(chars_); }, ec);
    }
    bool on_number_part(json::string_view part, error_code&) { return gather(part); }
    bool on_int64(std::int64_t number, json::string_view part, error_code& ec) {
        gather(part);
        return scalar(
            Kind::Integer, [number](json::value_stack& stack) { stack.push_int64(number); }, ec);
    }
    bool on_uint64(std::uint64_t number, json::string_view part, error_code& ec) {
        gather(part);
        return scalar(
            Kind::Integer, [number](json::value_stack& stack) { stack.push_uint64(number); }, ec);
    }
    bool on_double(double number, json::string_view part, error_code& ec) {
        gather(part);
        return scalar(
            Kind::Float, [number](json::value_stack& stack) { stack.push_double(number); }, ec);
    }
    bool on_bool(bool flag, error_code& ec) {
        chars_ = flag ? "true" : "false";
        return scalar(
            Kind::Boolean, [flag](json::value_stack& stack) { stack.push_bool(flag); }, ec);
    }
    bool on_null(error_code& ec) {
        return scalar(
            Kind::Null, [](json::value_stack& stack) { stack.push_null(); }, ec);
    }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

    const std::string& failure() const { return failure_; }

    PluginAuthResponse take_record() {
        return PluginAuthResponse{std::move(texts_[0]),  std::move(texts_[1]),
                                  std::move(texts_[2]),  std::move(texts_[3]),
                                  std::move(values_[4]), std::move(values_[5]),
                                  std::move(texts_[6])};
    }

  private:
    bool gather(json::string_view part) {
        chars_.append(part.data(), part.size());
        return true;
    }

    bool fail(std::string description, error_code& ec) {
        failure_ = std::move(description);
        ec = json::error::exception;
        return false;
    }

    std::string describe(Kind kind) const {
        switch (kind) {
            case Kind::Null:
                return "null";
            case Kind::Boolean:
                return "boolean `" + chars_ + "`";
            case Kind::Integer:
                return "integer `" + chars_ + "`";
            case Kind::Float:
                return "floating point `" + chars_ + "`";
            case Kind::String:
                return "string \"" + chars_ + "\"";
            case Kind::Map:
                return "map";
            case Kind::Sequence:
                return "sequence";
        }
        return {};
    }

    bool invalid_type(Kind kind, std::string_view expected, error_code& ec) {
        return fail("invalid type: " + describe(kind) + ", expected " + std::string(expected), ec);
    }

    // The field that a value at depth 1 fills, or skipped.
    int take_slot() {
        if (!in_array_) return std::exchange(pending_, skipped);
        const std::size_t index = elements_++;
        if (index >= fields.size()) return skipped;
        seen_[index] = true;
        return static_cast<int>(index);
    }

    bool key(error_code& ec) {
        const std::string name = std::exchange(chars_, {});
        if (depth_ > 1) {
            if (capturing_) stack_.push_key(name);
            return true;
        }
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const Field& f) { return f.name == name; });
        if (field == fields.end()) {
            pending_ = skipped;
            return true;
        }
        const auto index = static_cast<std::size_t>(field - fields.begin());
        if (seen_[index]) return fail("duplicate field `" + name + "`", ec);
        seen_[index] = true;
        pending_ = static_cast<int>(index);
        return true;
    }

    template <class Push>
    bool scalar(Kind kind, Push push, error_code& ec) {
        bool ok = true;
        if (depth_ == 0) {
            ok = invalid_type(kind, record_name, ec);
        } else if (depth_ > 1) {
            if (capturing_) push(stack_);
        } else if (const int slot = take_slot(); slot != skipped) {
            const auto index = static_cast<std::size_t>(slot);
            if (fields[index].kind == FieldKind::Any) {
                stack_.reset();
                push(stack_);
                values_[index] = stack_.release();
            } else if (kind == Kind::String) {
                texts_[index] = chars_;
            } else {
                ok = invalid_type(kind, "a string", ec);
            }
        }
        chars_.clear();
        return ok;
    }

    bool open(Kind kind, error_code& ec) {
        if (depth_ == 0) {
            in_array_ = kind == Kind::Sequence;
        } else if (depth_ == 1) {
            const int slot = take_slot();
            capturing_ =
                slot != skipped && fields[static_cast<std::size_t>(slot)].kind == FieldKind::Any;
            if (slot != skipped && !capturing_) return invalid_type(kind, "a string", ec);
            if (capturing_) {
                stack_.reset();
                captured_ = static_cast<std::size_t>(slot);
            }
        }
        ++depth_;
        return true;
    }

    bool close(Kind kind, std::size_t size, error_code& ec) {
        --depth_;
        if (depth_ == 0) return finish(ec);
        if (!capturing_) return true;
        if (kind == Kind::Map) {
            stack_.push_object(size);
        } else {
            stack_.push_array(size);
        }
        if (depth_ == 1) {
            values_[captured_] = stack_.release();
            capturing_ = false;
        }
        return true;
    }

    bool finish(error_code& ec) {
        if (in_array_) {
            if (elements_ == fields.size()) return true;
            return fail("invalid length " + std::to_string(elements_) + ", expected " +
                            std::string(record_name) + " with " + std::to_string(fields.size()) +
                            " elements",
                        ec);
        }
        const auto absent = std::find(seen_.begin(), seen_.end(), false);
        if (absent == seen_.end()) return true;
        return fail("missing field `" +
                        std::string(fields[static_cast<std::size_t>(absent - seen_.begin())].name) +
                        "`",
                    ec);
    }

    std::size_t depth_ = 0;
    bool in_array_ = false;
    std::size_t elements_ = 0;
    int pending_ = skipped;
    bool capturing_ = false;
    std::size_t captured_ = 0;
    std::string chars_;
    json::value_stack stack_;
    std::array<bool, fields.size()> seen_{};
    std::array<std::string, fields.size()> texts_;
    std::array<json::value, fields.size()> values_;
    std::string failure_;
};

std::string parser_failure(const error_code& ec) {
    if (ec == json::error::extra_data) return "trailing characters";
    if (ec == json::error::too_deep) return "recursion limit exceeded";
    if (ec == json::error::incomplete) return "unexpected end of input";
    return ec.message();
}

std::string position(std::string_view text, std::size_t at) {
    if (text.empty()) return " at line 1 column 0";
    at = std::min(at, text.size() - 1);
    const std::string_view before = text.substr(0, at);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto last_break = before.rfind('\n');
    const auto line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

}  // namespace

boost::system::result<PluginAuthResponse, std::string> read_plugin_auth_response(
    std::string_view text) {
    json::parse_options options;
    options.max_depth = 127;
    json::basic_parser<ReplyHandler> parser(options);
    error_code ec;
    // One byte at a time, so that a failure is known to belong to the byte just written: the
    // parser itself does not report where it stopped. Once the value is complete, it takes only
    // whitespace; a byte it leaves unconsumed is trailing text.
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        const std::size_t consumed = parser.write_some(true, text.data() + at, 1, ec);
        if (!ec && consumed == 0) ec = json::error::extra_data;
        if (ec) break;
    }
    if (!ec) parser.write_some(false, text.data() + text.size(), 0, ec);
    if (ec) {
        const std::string& failure = parser.handler().failure();
        return {boost::system::in_place_error,
                (failure.empty() ? parser_failure(ec) : failure) + position(text, at)};
    }
    return parser.handler().take_record();
}

}  // namespace bookdrop
