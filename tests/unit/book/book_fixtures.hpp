// Real-shaped EPUBs and comic archives, small enough to read in a failure message.
#pragma once

#include <string>

#include "book/zip_fixture.hpp"

namespace bookdrop::book::test {

inline const std::string container_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "  <rootfiles>\n"
    "    <rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>\n"
    "  </rootfiles>\n"
    "</container>\n";

// A package document of the given version with these lines inside its metadata.
inline std::string opf(const std::string& version, const std::string& metadata) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"" + version +
           "\" unique-identifier=\"id\">\n"
           "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:opf=\"http://www.idpf.org/2007/opf\">\n"
           "    <dc:identifier id=\"id\">urn:uuid:5d0c2e2a-8f5a-4d7e-9d1b-2a7c1f0e9b11</dc:identifier>\n"
           "    <dc:title>Saga One</dc:title>\n"
           "    <dc:language>en</dc:language>\n" +
           metadata +
           "  </metadata>\n"
           "  <manifest>\n"
           "    <item id=\"text\" href=\"text.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
           "  </manifest>\n"
           "  <spine>\n"
           "    <itemref idref=\"text\"/>\n"
           "  </spine>\n"
           "</package>\n";
}

inline std::string epub_with(const std::string& package) {
    return zip_archive({{"mimetype", "application/epub+zip", false},
                        {"META-INF/container.xml", container_xml},
                        {"OEBPS/content.opf", package},
                        {"OEBPS/text.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Once.</p></body></html>"},
                        {"OEBPS/cover.jpg", std::string(3000, '\x7f'), false}});
}

inline std::string cbz_with(const std::string* comic_info) {
    std::vector<Member> members{{"001.jpg", std::string(5000, '\x11'), false},
                                {"002.jpg", std::string(5000, '\x22'), false}};
    if (comic_info) members.push_back({"ComicInfo.xml", *comic_info});
    return zip_archive(members);
}

}  // namespace bookdrop::book::test
