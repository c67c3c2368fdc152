/*
 * Reads and rewrites what a package document claims about a series. Both readers flatten the meta
 * elements into a list in document order, but Kavita's keeps the last match, while the page's
 * takes the first and follows refines links by id. The writer collects the old claims, removes
 * them and only then adds its own at the end of the metadata. There they come last for Kavita, and
 * the page finds the one typed collection or, in EPUB 2, calibre's pair.
 */
#include "book/opf_series.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

namespace bookdrop::book {
namespace {

constexpr std::string_view calibre_series = "calibre:series";
constexpr std::string_view calibre_index = "calibre:series_index";

// Adds a meta before going into its children, which gives document order, and descends into every
// element, so one inside a wrapper is found too.
void collect_metas(const pugi::xml_node& node, std::vector<pugi::xml_node>& metas) {
    for (const pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (local_name(child) == "meta") metas.push_back(child);
        collect_metas(child, metas);
    }
}

// Every meta element in document order.
std::vector<pugi::xml_node> metas_of(const pugi::xml_node& package) {
    std::vector<pugi::xml_node> metas;
    collect_metas(package, metas);
    return metas;
}

// A missing attribute or an empty node gives an empty view, so callers test for neither. The view
// points into the document and must not outlive a change to that attribute.
std::string_view attribute(const pugi::xml_node& node, const char* name) {
    return node.attribute(name).value();
}

std::string text_of(const pugi::xml_node& node) { return xml_text(raw_text(node)); }

std::string content_of(const pugi::xml_node& node) { return xml_text(attribute(node, "content")); }

// For id "c1" only "#c1" matches. An empty id is refused, or a bare "#" would match every
// collection without an id.
bool refines(const pugi::xml_node& meta, std::string_view id) {
    const std::string_view target = attribute(meta, "refines");
    return !id.empty() && target.size() == id.size() + 1 && target[0] == '#' &&
           target.substr(1) == id;
}

// The meta that refines the element with this id by property, if any.
pugi::xml_node refining(const std::vector<pugi::xml_node>& metas, std::string_view id,
                        std::string_view property) {
    for (const pugi::xml_node& meta : metas) {
        if (refines(meta, id) && attribute(meta, "property") == property) return meta;
    }
    return {};
}

bool is_collection(const pugi::xml_node& meta) {
    return attribute(meta, "property") == "belongs-to-collection";
}

// False when nothing gives the collection a type: refining then returns an empty node, whose text
// is empty.
bool typed_series(const std::vector<pugi::xml_node>& metas, const pugi::xml_node& collection) {
    return text_of(refining(metas, attribute(collection, "id"), "collection-type")) == "series";
}

pugi::xml_node metadata_of(const pugi::xml_node& package) {
    for (const pugi::xml_node child : package.children()) {
        if (child.type() == pugi::node_element && local_name(child) == "metadata") return child;
    }
    return {};
}

pugi::xml_node last_element(const pugi::xml_node& parent) {
    pugi::xml_node last;
    for (const pugi::xml_node child : parent.children()) {
        if (child.type() == pugi::node_element) last = child;
    }
    return last;
}

void collect_ids(const pugi::xml_node& node, std::set<std::string, std::less<>>& ids) {
    for (const pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (const char* id = child.attribute("id").value(); *id) ids.insert(id);
        collect_ids(child, ids);
    }
}

// An id no element of the document has yet.
std::string unused_id(const pugi::xml_node& root) {
    std::set<std::string, std::less<>> ids;
    collect_ids(root, ids);
    // With "series" and "series-2" taken, n goes from 2 to 3 and the result is "series-3".
    std::string id = "series";
    for (int n = 2; ids.contains(id); ++n) id = "series-" + std::to_string(n);
    return id;
}

bool epub3(const pugi::xml_node& package) {
    return std::string_view(attribute(package, "version")).starts_with("3");
}

}  // namespace

SeriesClaim kavita_opf_series(const pugi::xml_node& package) {
    SeriesClaim claim;
    // Each match overwrites the one before, even with an empty value: a later collection without
    // text clears a series already found, and the check at the end then drops the index as well.
    for (const pugi::xml_node& meta : metas_of(metadata_of(package))) {
        const std::string_view name = attribute(meta, "name");
        if (name == calibre_index) claim.index = content_of(meta);
        if (name == calibre_series) claim.series = content_of(meta);
        const std::string_view property = attribute(meta, "property");
        if (property == "group-position") claim.index = text_of(meta);
        if (property == "belongs-to-collection") claim.series = text_of(meta);
    }
    if (claim.series.empty() || claim.index.empty()) return {};
    return claim;
}

SeriesClaim page_opf_series(const pugi::xml_node& package) {
    const std::vector<pugi::xml_node> metas = metas_of(package);
    pugi::xml_node collection;
    for (const pugi::xml_node& meta : metas) {
        if (!is_collection(meta)) continue;
        if (typed_series(metas, meta)) {
            collection = meta;
            break;
        }
        // Any other collection is only remembered, the first of them, and the search goes on in
        // case a typed one follows.
        if (!collection) collection = meta;
    }
    // A collection without text counts as none. One with text but no group-position gives an empty
    // index and does not borrow calibre's.
    if (collection && !text_of(collection).empty()) {
        return {text_of(collection),
                text_of(refining(metas, attribute(collection, "id"), "group-position"))};
    }
    SeriesClaim claim;
    // The first meta of each name counts even when its content is empty, hence flags and not a
    // test for an empty string.
    bool series_seen = false;
    bool index_seen = false;
    for (const pugi::xml_node& meta : metas) {
        const std::string_view name = attribute(meta, "name");
        if (name == calibre_series && !series_seen) {
            claim.series = content_of(meta);
            series_seen = true;
        }
        if (name == calibre_index && !index_seen) {
            claim.index = content_of(meta);
            index_seen = true;
        }
    }
    return claim;
}

std::optional<std::string> write_opf_series(RawXml& opf, const std::string& series,
                                            const std::string& number) {
    const pugi::xml_node package = opf.root();
    pugi::xml_node metadata = metadata_of(package);
    if (local_name(package) != "package" || !metadata) {
        return std::string("has no package element with metadata");
    }
    const bool collections_allowed = epub3(package);
    const std::vector<pugi::xml_node> metas = metas_of(package);
    // Collected first and removed afterwards, because typed_series needs the refining metas still
    // in place.
    std::vector<pugi::xml_node> claims;
    for (const pugi::xml_node& meta : metas) {
        const std::string_view name = attribute(meta, "name");
        if (name == calibre_series || name == calibre_index) claims.push_back(meta);
        // In EPUB 2 no collection is valid; in EPUB 3 only series give way to the new one.
        if (is_collection(meta) && (!collections_allowed || typed_series(metas, meta))) {
            claims.push_back(meta);
            // Metas that refine a removed collection go with it, or they would point to an id that
            // is gone.
            for (const pugi::xml_node& other : metas) {
                if (refines(other, attribute(meta, "id"))) claims.push_back(other);
            }
        }
    }
    // A meta may refine more than one series; each goes once.
    std::sort(claims.begin(), claims.end());
    claims.erase(std::unique(claims.begin(), claims.end()), claims.end());
    for (const pugi::xml_node& claim : claims) remove_element(claim);

    // "opf:metadata" gets "opf:meta", so the new elements fall in the same namespace.
    const std::string meta = std::string(name_prefix(metadata)) + "meta";
    // Looked up after the removal, since the last element may itself have been an old claim. Each
    // add moves it on, which keeps the new metas in the order of the calls.
    pugi::xml_node after = last_element(metadata);
    using Attributes = std::initializer_list<std::pair<const char*, std::string_view>>;
    auto add = [&](Attributes attributes, std::string_view text = {}) {
        after = insert_element(metadata, after, meta);
        for (const auto& [name, value] : attributes) {
            after.append_attribute(name).set_value(xml_escaped(value).c_str());
        }
        if (!text.empty()) {
            after.append_child(pugi::node_pcdata).set_value(xml_escaped(text).c_str());
        }
    };
    add({{"name", calibre_series}, {"content", series}});
    add({{"name", calibre_index}, {"content", number}});
    if (collections_allowed) {
        // Chosen after the removal, so an id that only an old claim held can be used again.
        const std::string id = unused_id(package);
        const std::string reference = "#" + id;
        add({{"property", "belongs-to-collection"}, {"id", id}}, series);
        add({{"refines", reference}, {"property", "collection-type"}}, "series");
        add({{"refines", reference}, {"property", "group-position"}}, number);
    }
    return std::nullopt;
}

}  // namespace bookdrop::book
