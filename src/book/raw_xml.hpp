// An XML document held as written: text and attribute values keep their entity references, line
// ends and spacing, so that saving it changes nothing but the nodes that were edited. Values read
// from it are unescaped with xml_text; values put into it are escaped with xml_escaped.
#pragma once

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace bookdrop::book {

class RawXml {
  public:
    // Nothing when bytes are not well-formed XML; problem then says why.
    static std::optional<RawXml> parse(std::string_view bytes, std::string& problem);

    pugi::xml_node root() const { return document_.document_element(); }
    // In the encoding it came in, with its byte order mark if it had one.
    std::string saved() const;

  private:
    RawXml() = default;
    pugi::xml_document document_;
    pugi::xml_encoding encoding_ = pugi::encoding_utf8;
    bool byte_order_mark_ = false;
};

// "opf:meta" -> "meta".
std::string_view local_name(const pugi::xml_node& node);
// The prefix and colon of a node's name ("opf:" for "opf:meta"), empty without one.
std::string_view name_prefix(const pugi::xml_node& node);
// A raw value with the five predefined entities and character references resolved, trimmed.
std::string xml_text(std::string_view raw);
// The text of a node's children, raw.
std::string raw_text(const pugi::xml_node& node);
// Text escaped for use both as element text and in a double-quoted attribute.
std::string xml_escaped(std::string_view text);

// Inserts an empty element after `after`, or as the parent's first element when after is empty,
// indented like the elements already there.
pugi::xml_node insert_element(pugi::xml_node parent, pugi::xml_node after, const std::string& name);
// Removes a node together with the spacing in front of it.
void remove_element(pugi::xml_node node);

}  // namespace bookdrop::book
