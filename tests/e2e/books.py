"""Small EPUB and CBZ files that say their series and volume the way real ones do."""
import io
import zipfile
from xml.sax.saxutils import escape

CONTAINER = """<?xml version="1.0" encoding="UTF-8"?>
<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">
  <rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>
</container>"""


def _zip(members, filler=b""):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data, compress in members:
            archive.writestr(name, data, zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED)
        if filler:
            archive.writestr("filler.bin", filler, zipfile.ZIP_STORED)
    return out.getvalue()


def epub(title, collection=None, position=None, calibre_series=None, calibre_index=None, filler=b""):
    """An EPUB 3 package; collection/position as belongs-to-collection, calibre_* as calibre meta."""
    meta = [f"<dc:title>{escape(title)}</dc:title>", "<dc:language>en</dc:language>"]
    if collection is not None:
        meta.append(f'<meta property="belongs-to-collection" id="c01">{escape(collection)}</meta>')
        meta.append('<meta refines="#c01" property="collection-type">series</meta>')
        if position is not None:
            meta.append(f'<meta refines="#c01" property="group-position">{escape(position)}</meta>')
    if calibre_series is not None:
        meta.append(f'<meta name="calibre:series" content="{escape(calibre_series)}"/>')
        meta.append(f'<meta name="calibre:series_index" content="{escape(calibre_index)}"/>')
    opf = f"""<?xml version="1.0" encoding="UTF-8"?>
<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">
  <metadata xmlns:dc="http://purl.org/dc/elements/1.1/">{"".join(meta)}</metadata>
  <manifest><item id="t" href="text.xhtml" media-type="application/xhtml+xml"/></manifest>
  <spine><itemref idref="t"/></spine>
</package>"""
    return _zip([("mimetype", "application/epub+zip", False), ("META-INF/container.xml", CONTAINER, True),
                 ("OEBPS/content.opf", opf, True), ("OEBPS/text.xhtml", "<html/>", True)], filler)


def cbz(series=None, volume=None, number=None, filler=b""):
    """A comic archive with one page and a ComicInfo.xml holding the fields given."""
    fields = "".join(f"<{name}>{escape(value)}</{name}>"
                     for name, value in (("Series", series), ("Volume", volume), ("Number", number))
                     if value is not None)
    info = f'<?xml version="1.0" encoding="utf-8"?><ComicInfo>{fields}</ComicInfo>'
    return _zip([("001.png", b"\x89PNG fake page", False), ("ComicInfo.xml", info, True)], filler)
