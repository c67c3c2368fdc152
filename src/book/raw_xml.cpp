/*
 * Loads XML with pugixml's conversions turned off and writes the tree back without escaping or
 * indenting, so untouched nodes keep their text. The price is that values in the tree are raw:
 * readers pass them through xml_text, and whoever sets one must run xml_escaped first. RawXml
 * keeps the encoding and byte order mark found on loading for use on saving. insert_element and
 * remove_element handle the spacing around an element along with it, so the layout holds.
 */
#include "book/raw_xml.hpp"

#include <sstream>

#include "config/dotenv_text.hpp"

namespace bookdrop::book {
namespace {

// No entity or line-end conversion and no attribute normalisation: what is saved is what was read.
constexpr unsigned parse_as_written = pugi::parse_cdata | pugi::parse_pi | pugi::parse_comments |
                                      pugi::parse_declaration | pugi::parse_doctype |
                                      pugi::parse_ws_pcdata | pugi::parse_fragment;

// The UTF-8 mark and the two UTF-16 ones. The parsed tree does not hold the mark, so it has to be
// noted from the bytes.
bool has_byte_order_mark(std::string_view bytes) {
    return bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
           bytes.starts_with("\xFE\xFF");
}

// Saved attributes are double-quoted; a value that was single-quoted may hold a double quote.
void requote(pugi::xml_node node) {
    // Needed because saving does not escape: title='a "b"' would come out as title="a "b"" and no
    // longer parse.
    for (pugi::xml_attribute attribute : node.attributes()) {
        const std::string_view value = attribute.value();
        if (value.find('"') == std::string_view::npos) continue;
        std::string quoted;
        for (const char c : value) {
            if (c == '"') {
                quoted += "&quot;";
            } else {
                quoted += c;
            }
        }
        attribute.set_value(quoted.c_str());
    }
    for (pugi::xml_node child : node.children()) requote(child);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An empty node, such as the previous sibling of a first child, is not spacing, so callers can
// pass siblings unchecked.
bool is_spacing(const pugi::xml_node& node) {
    if (node.type() != pugi::node_pcdata) return false;
    for (const char* c = node.value(); *c; ++c) {
        if (!is_space(*c)) return false;
    }
    return true;
}

}  // namespace

std::optional<RawXml> RawXml::parse(std::string_view bytes, std::string& problem) {
    RawXml xml;
    // load_buffer copies the bytes, so they need not outlive the call. In memory the text is UTF-8
    // whatever the file's encoding.
    const pugi::xml_parse_result result = xml.document_.load_buffer(
        bytes.data(), bytes.size(), parse_as_written, pugi::encoding_auto);
    if (!result) {
        problem = std::string("is not well-formed XML (") + result.description() + " at byte " +
                  std::to_string(result.offset) + ")";
        return std::nullopt;
    }
    // parse_fragment lets input without any element load successfully, so that case is caught
    // here.
    if (!xml.root()) {
        problem = "has no root element";
        return std::nullopt;
    }
    xml.encoding_ = result.encoding;
    xml.byte_order_mark_ = has_byte_order_mark(bytes);
    requote(xml.document_);
    return xml;
}

std::string RawXml::saved() const {
    std::ostringstream out;
    // format_raw adds no indentation; without format_no_escapes, a raw "&amp;" would be saved as
    // "&amp;amp;".
    unsigned flags = pugi::format_raw | pugi::format_no_escapes;
    if (byte_order_mark_) flags |= pugi::format_write_bom;
    document_.save(out, "", flags, encoding_);
    return std::move(out).str();
}

std::string_view local_name(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The colon is kept so that the result can be put straight in front of another local name.
std::string_view name_prefix(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon + 1);
}

std::string raw_text(const pugi::xml_node& node) {
    std::string text;
    for (const pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return text;
}

std::string xml_text(std::string_view raw) {
    std::string out;
    // A single pass: what is written to out is not read again, so "&amp;lt;" becomes "&lt;" and
    // not "<". An ampersand with no semicolon after it is copied like any other character.
    for (std::size_t pos = 0; pos < raw.size();) {
        const std::size_t semicolon = raw[pos] == '&' ? raw.find(';', pos) : std::string_view::npos;
        if (semicolon == std::string_view::npos) {
            out += raw[pos++];
            continue;
        }
        const std::string_view entity = raw.substr(pos + 1, semicolon - pos - 1);
        if (entity == "amp") {
            out += '&';
        } else if (entity == "lt") {
            out += '<';
        } else if (entity == "gt") {
            out += '>';
        } else if (entity == "quot") {
            out += '"';
        } else if (entity == "apos") {
            out += '\'';
        } else if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            // For "&#x41;" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter "A".
            char32_t code = 0;
            for (const char c : entity.substr(hex ? 2 : 1)) {
                const int digit = c >= '0' && c <= '9'          ? c - '0'
                                  : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                : -1;
                // Testing code before it is multiplied keeps it within 32 bits, at most 0x10FFFF *
                // 16 + 15. A value that passes the limit on its last digit is caught after the
                // loop.
                if (digit < 0 || code > 0x10FFFF) {
                    code = 0xFFFD;
                    break;
                }
                code = code * (hex ? 16 : 10) + static_cast<char32_t>(digit);
            }
            append_utf8(out, code > 0x10FFFF ? 0xFFFD : code);
        } else {
            // An entity of the document's own type definition stays as written.
            out += raw.substr(pos, semicolon - pos + 1);
        }
        pos = semicolon + 1;
    }
    // Trimmed after the references are resolved, so a space or line end written as a reference is
    // cut from the ends too.
    std::size_t begin = 0;
    std::size_t end = out.size();
    while (begin < end && is_space(out[begin])) ++begin;
    while (end > begin && is_space(out[end - 1])) --end;
    return out.substr(begin, end - begin);
}

std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

pugi::xml_node insert_element(pugi::xml_node parent, pugi::xml_node after,
                              const std::string& name) {
    // The spacing before the parent's first element is taken as the indentation of every one.
    std::string indentation;
    for (const pugi::xml_node child : parent.children()) {
        if (child.type() == pugi::node_element) {
            if (is_spacing(child.previous_sibling())) {
                indentation = child.previous_sibling().value();
            }
            break;
        }
    }
    pugi::xml_node element;
    if (after) {
        element = parent.insert_child_after(name.c_str(), after);
        // The new spacing goes between `after` and the element, so the spacing before the parent's
        // end tag stays last.
        if (!indentation.empty()) {
            parent.insert_child_before(pugi::node_pcdata, element).set_value(indentation.c_str());
        }
    } else {
        // The element goes behind the spacing that opens the parent and takes it as its own; a
        // copy is then put after it for the node that was first.
        pugi::xml_node first = parent.first_child();
        while (first && is_spacing(first)) first = first.next_sibling();
        element = first ? parent.insert_child_before(name.c_str(), first)
                        : parent.append_child(name.c_str());
        if (!indentation.empty()) {
            parent.insert_child_after(pugi::node_pcdata, element).set_value(indentation.c_str());
        }
    }
    return element;
}

void remove_element(pugi::xml_node node) {
    pugi::xml_node parent = node.parent();
    // Only the spacing in front goes; what follows the node then separates its neighbours, so no
    // blank line is left.
    if (is_spacing(node.previous_sibling())) parent.remove_child(node.previous_sibling());
    parent.remove_child(node);
}

}  // namespace bookdrop::book
