import { test } from "node:test";
import assert from "node:assert/strict";
import { Duplex } from "node:stream";
import { createInflateRaw } from "node:zlib";
import { ZipError, decodedText, zipEntries, zipEntryBytes } from "../src/zip.js";
import { zipBytes } from "./zip_writer.js";

// Debian 12's node 18 lacks deflate-raw in DecompressionStream, which browsers have: there node's
// own raw inflater stands in for it, so that these tests run on every node.
try {
  new DecompressionStream("deflate-raw");
} catch {
  const Native = DecompressionStream;
  globalThis.DecompressionStream = class {
    constructor(format) {
      return format === "deflate-raw" ? Duplex.toWeb(createInflateRaw()) : new Native(format);
    }
  };
}

const text = (bytes) => new TextDecoder().decode(bytes);
const opf = "<package>" + "<meta/>".repeat(500) + "</package>";

async function read(archive, name, limit = 1 << 20) {
  const blob = new Blob([archive]);
  const entries = await zipEntries(blob);
  return text(await zipEntryBytes(blob, entries.find((entry) => entry.name === name), limit));
}

test("the directory lists every entry, and stored and deflated entries read back", async () => {
  const archive = zipBytes([
    { name: "mimetype", data: "application/epub+zip" },
    { name: "OEBPS/content.opf", data: opf, deflate: true },
    { name: "Bände/ComicInfo.xml", data: "<ComicInfo/>", utf8: true },
  ]);
  const entries = await zipEntries(new Blob([archive]));
  assert.deepEqual(entries.map((entry) => [entry.name, entry.size]),
    [["mimetype", 20], ["OEBPS/content.opf", opf.length], ["Bände/ComicInfo.xml", 12]]);
  assert.equal(await read(archive, "mimetype"), "application/epub+zip");
  assert.equal(await read(archive, "OEBPS/content.opf"), opf);
  assert.equal(await read(archive, "Bände/ComicInfo.xml"), "<ComicInfo/>");
  await assert.rejects(read(archive, "OEBPS/content.opf", 1000), /larger than 1000 bytes/);
});

test("quirks of real archives: a comment holding an end signature, a longer local extra field", async () => {
  const archive = zipBytes(
    [{ name: "a.opf", data: "first", localExtra: 28 }, { name: "b.xml", data: opf, deflate: true, localExtra: 4 }],
    { comment: "made by a tool PK\x05\x06 that writes signatures in comments" });
  assert.equal(await read(archive, "a.opf"), "first");
  assert.equal(await read(archive, "b.xml"), opf);
});

test("what cannot be read is a ZipError with the reason", async () => {
  const good = zipBytes([{ name: "a.xml", data: "<a/>" }, { name: "raw", data: opf }]);
  const cases = [
    ["not a zip", new TextEncoder().encode("%PDF-1.7 not an archive at all"), /not a ZIP archive/],
    ["empty file", new Uint8Array(0), /not a ZIP archive/],
    ["cut in the middle", good.slice(0, 40), /not a ZIP archive/],
    ["front cut away", good.slice(60), /cut short|damaged/],
    ["zip64", zipBytes([{ name: "a", data: "a" }], { zip64: true }), /ZIP64/],
  ];
  for (const [label, bytes, reason] of cases) {
    await assert.rejects(zipEntries(new Blob([bytes])), (error) => error instanceof ZipError && reason.test(error.message), label);
  }
  await assert.rejects(read(good, "raw", 1000), /larger than 1000 bytes/);
});

test("XML text is UTF-16 when its byte order mark says so", () => {
  const utf16 = (littleEndian) => {
    const body = Buffer.from("<a>é</a>", "utf16le");
    if (!littleEndian) body.swap16();
    return new Uint8Array(Buffer.concat([Buffer.from(littleEndian ? [0xff, 0xfe] : [0xfe, 0xff]), body]));
  };
  assert.equal(decodedText(utf16(true)), "<a>é</a>");
  assert.equal(decodedText(utf16(false)), "<a>é</a>");
  assert.equal(decodedText(new TextEncoder().encode("<a>é</a>")), "<a>é</a>");
});
