#include "book/comic_info.hpp"

#include <array>
#include <string_view>

namespace bookdrop::book {
namespace {

// The start of the schema's sequence; the two written come after the ones before them.
constexpr std::array<std::string_view, 5> schema_order{"Title", "Series", "Number", "Count",
                                                       "Volume"};

pugi::xml_node field(const pugi::xml_node& root, std::string_view name) {
    for (const pugi::xml_node child : root.children()) {
        if (child.type() == pugi::node_element && local_name(child) == name) return child;
    }
    return {};
}

// The last element that the schema puts before name, so a new one goes right after it.
pugi::xml_node predecessor(const pugi::xml_node& root, std::string_view name) {
    pugi::xml_node found;
    for (const std::string_view earlier : schema_order) {
        if (earlier == name) break;
        if (const pugi::xml_node node = field(root, earlier)) found = node;
    }
    return found;
}

void set_field(pugi::xml_node root, std::string_view name, const std::string& value) {
    pugi::xml_node node = field(root, name);
    if (!node) node = insert_element(root, predecessor(root, name), std::string(name));
    while (node.first_child()) node.remove_child(node.first_child());
    node.append_child(pugi::node_pcdata).set_value(xml_escaped(value).c_str());
}

}  // namespace

ComicNames read_comic_info(const pugi::xml_node& comic_info) {
    return {xml_text(raw_text(field(comic_info, "Series"))),
            xml_text(raw_text(field(comic_info, "Volume")))};
}

std::string new_comic_info(const std::string& series, const std::string& number) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<ComicInfo xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
    xml += "  <Series>" + xml_escaped(series) + "</Series>\n";
    xml += "  <Volume>" + xml_escaped(number) + "</Volume>\n";
    xml += "</ComicInfo>\n";
    return xml;
}

std::optional<std::string> write_comic_info(RawXml& comic_info, const std::string* series,
                                            const std::string* number) {
    const pugi::xml_node root = comic_info.root();
    if (local_name(root) != "ComicInfo") return std::string("has no ComicInfo root element");
    if (series) set_field(root, "Series", *series);
    if (number) set_field(root, "Volume", *number);
    return std::nullopt;
}

}  // namespace bookdrop::book
