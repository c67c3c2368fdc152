"""The table of real-shaped books that BOOK_METADATA and scripts/upload are tested on, and two
independent readings of a stored book: Kavita's rules (what its scanner will show) and the upload
page's (what the page and scripts/upload choose)."""
import io
import struct
import zipfile
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass

import books

EPUB3_VALID_OPF = """<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">
    <dc:identifier id="id">urn:uuid:0b0e6a52-4f3c-4d3a-9b61-7c7f2b0f3a11</dc:identifier>
    <dc:title>Saga One</dc:title>
    <dc:language>en</dc:language>
    <meta property="dcterms:modified">2024-01-01T00:00:00Z</meta>
  </metadata>
  <manifest>
    <item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>
    <item id="text" href="text.xhtml" media-type="application/xhtml+xml"/>
  </manifest>
  <spine><itemref idref="text"/></spine>
</package>
"""
XHTML = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops" lang="en" xml:lang="en">
<head><title>Saga One</title></head>
<body>{}</body>
</html>
"""
NAV = XHTML.format('<nav epub:type="toc"><ol><li><a href="text.xhtml">Start</a></li></ol></nav>')


def valid_epub3():
    """An EPUB 3 that epubcheck passes without an error or a warning."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        archive.writestr("mimetype", "application/epub+zip", zipfile.ZIP_STORED)
        archive.writestr("META-INF/container.xml", books.CONTAINER, zipfile.ZIP_DEFLATED)
        archive.writestr("OEBPS/content.opf", EPUB3_VALID_OPF, zipfile.ZIP_DEFLATED)
        archive.writestr("OEBPS/nav.xhtml", NAV, zipfile.ZIP_DEFLATED)
        archive.writestr("OEBPS/text.xhtml", XHTML.format("<p>Once upon a time.</p>"), zipfile.ZIP_DEFLATED)
    return out.getvalue()


def epub2(title, calibre_series=None, calibre_index=None):
    data = books.epub(title, calibre_series=calibre_series, calibre_index=calibre_index)
    return _rewrite_member(data, "OEBPS/content.opf", lambda text: text.replace('version="3.0"', 'version="2.0"'))


def _rewrite_member(data, name, change):
    source = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for info in source.infolist():
            content = source.read(info)
            if info.filename == name:
                content = change(content.decode()).encode()
            archive.writestr(info, content)
    return out.getvalue()


def conflicting_epub():
    """A collection first, calibre's meta after it: the page reads Beta 4, Kavita Alpha 3."""
    data = books.epub("Saga One", collection="Beta", position="4")
    return _rewrite_member(data, "OEBPS/content.opf", lambda text: text.replace(
        "</metadata>", '<meta name="calibre:series" content="Alpha"/>'
                       '<meta name="calibre:series_index" content="3"/></metadata>'))


def cbz_without_comic_info():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for page in ("001.jpg", "002.jpg"):
            archive.writestr(page, bytes(range(256)) * 20, zipfile.ZIP_STORED)
    return out.getvalue()


def as_zip64(data):
    """The same archive with its end record in the ZIP64 form that tools write for large books."""
    end = len(data) - 22
    count, length, start = struct.unpack("<HII", data[end + 10:end + 20])
    record = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, count, count, length, start)
    locator = struct.pack("<IIQI", 0x07064b50, 0, end, 1)
    tail = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0)
    return data[:end] + record + locator + tail


@dataclass
class Book:
    file_name: str
    data: bytes
    # The names the upload page (and scripts/upload) choose for it: format, series, volume.
    page: tuple
    # The names the uploads in the metadata tests send, and Kavita's view (series, volume) before
    # and after an upload under each setting; None where Kavita reads the names from the path.
    upload: tuple
    kavita: dict


SAGA_ONE = valid_epub3()
TABLE = [
    Book("Saga 01.epub", SAGA_ONE, ("Novel", "Saga", "Vol 1"), ("Saga", "Vol 1"),
         {"before": ("Saga One", "0"), "missing": ("Saga", "1"), "always": ("Saga", "1")}),
    Book("Saga 02.epub", epub2("Saga Two"), ("Novel", "Saga", "Vol 2"), ("Saga", "Vol 2"),
         {"before": ("Saga Two", "0"), "missing": ("Saga", "2"), "always": ("Saga", "2")}),
    Book("Second Steps.epub", books.epub("Second Steps", collection="The Long Road", position="02"),
         ("Novel", "The Long Road", "Vol 2"), ("Long Road", "Vol 2.5"),
         {"before": ("The Long Road", "02"), "missing": ("The Long Road", "02"), "always": ("Long Road", "2.5")}),
    Book("calibre-export.epub", epub2("Third", calibre_series="Calibre Saga", calibre_index="3.0"),
         ("Novel", "Calibre Saga", "Vol 3"), ("Calibre Saga", "Vol 3"),
         {"before": ("Calibre Saga", "3.0"), "missing": ("Calibre Saga", "3.0"), "always": ("Calibre Saga", "3.0")}),
    Book("conflicting.epub", conflicting_epub(), ("Novel", "Beta", "Vol 4"), ("Saga", "Vol 5"),
         {"before": ("Alpha", "3"), "missing": ("Alpha", "3"), "always": ("Saga", "5")}),
    Book("Berserk v01.cbz", cbz_without_comic_info(), ("Manga", "Berserk", "Vol 1"), ("Berserk", "Vol 1"),
         {"before": None, "missing": ("Berserk", "1"), "always": ("Berserk", "1")}),
    Book("op.cbz", books.cbz(series="One Piece (Digital)", volume="-1", number="7"),
         ("Manga", "One Piece (Digital)", "Vol 7"), ("One Piece", "Vol 7"),
         {"before": ("One Piece (Digital)", None), "missing": ("One Piece (Digital)", "7"),
          "always": ("One Piece", "7")}),
    Book("Saga - Volume 04.pdf", b"%PDF-1.7 pretend", ("Novel", "Saga", "Vol 4"), ("Saga", "Vol 4"),
         {"before": None, "missing": None, "always": None}),
    Book("Big v02.cbz", as_zip64(books.cbz(series="Big", volume="9")), ("Manga", "Big", "Vol 2"), ("Big", "Vol 2"),
         {"before": ("Big", "9"), "missing": ("Big", "9"), "always": ("Big", "9")}),
    Book("Cut v03.epub", SAGA_ONE[:-30], ("Novel", "Cut", "Vol 3"), ("Cut", "Vol 3"),
         {"before": "unreadable", "missing": "unreadable", "always": "unreadable"}),
]


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def package_document(archive):
    container = ElementTree.fromstring(archive.read("META-INF/container.xml"))
    rootfile = next(e for e in container.iter() if _local(e.tag) == "rootfile")
    return ElementTree.fromstring(archive.read(rootfile.get("full-path")))


def kavita_epub_names(data):
    """Kavita's reading of an EPUB: the last of each kind of meta wins; both or nothing."""
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
        package = package_document(archive)
    except (zipfile.BadZipFile, KeyError, ElementTree.ParseError):
        return "unreadable"
    metadata = next(e for e in package if _local(e.tag) == "metadata")
    series = index = ""
    for meta in metadata.iter():
        if _local(meta.tag) != "meta":
            continue
        if meta.get("name") == "calibre:series_index":
            index = meta.get("content", "")
        if meta.get("name") == "calibre:series":
            series = meta.get("content", "")
        if meta.get("property") == "group-position":
            index = (meta.text or "").strip()
        if meta.get("property") == "belongs-to-collection":
            series = (meta.text or "").strip()
    title = next(e for e in metadata if _local(e.tag) == "title").text
    return (series.strip(), index) if series and index else (title, "0")


def comic_info_names(data):
    """ComicInfo.xml's Series and Volume (None where Volume is missing or -1), or None without one."""
    archive = zipfile.ZipFile(io.BytesIO(data))
    names = [n for n in archive.namelist() if n.lower() == "comicinfo.xml"]
    if not names:
        return None
    root = ElementTree.fromstring(archive.read(names[0]))
    series = root.findtext("Series")
    volume = root.findtext("Volume")
    return series, (None if volume in (None, "-1") else volume)


def kavita_names(book, data):
    if book.file_name.endswith(".epub"):
        return kavita_epub_names(data)
    if book.file_name.endswith(".cbz"):
        return comic_info_names(data)
    return None
