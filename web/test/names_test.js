import { test } from "node:test";
import assert from "node:assert/strict";
import { bookType, bookNames, nameProblem, namesFromFileName, plainNumber, queryValue, targetPath, uploadUrl } from "../src/names.js";

test("files are taken by extension in any letter case, others with a reason", () => {
  const cases = [
    ["Saga.epub", "epub", "application/epub+zip", "Novel"],
    ["SAGA.EPUB", "epub", "application/epub+zip", "Novel"],
    ["Berserk.CbZ", "cbz", "application/comic+zip", "Manga"],
    ["notes.pdf", "pdf", "application/pdf", "Novel"],
    ["archive.tar.pdf", "pdf", "application/pdf", "Novel"],
  ];
  for (const [name, extension, contentType, kind] of cases) {
    assert.deepEqual(bookType(name), { extension, contentType, kind }, name);
  }
  for (const [name, reason] of [
    ["cover.jpg", ".jpg files are not stored; only .epub, .cbz and .pdf"],
    ["book.epub.zip", ".zip files are not stored; only .epub, .cbz and .pdf"],
    ["README", "no .epub, .cbz or .pdf at the end of its name"],
    [".epub", "no .epub, .cbz or .pdf at the end of its name"],
    ["book.", "no .epub, .cbz or .pdf at the end of its name"],
  ]) {
    assert.deepEqual(bookType(name), { reason }, name);
  }
});

test("names the server refuses are told before sending", () => {
  const cases = [
    ["Saga", "epub", ""],
    ["Vol 1", "epub", ""],
    ["", "epub", "must not be empty"],
    [".", "epub", '"." is not a folder name'],
    ["..", "epub", '".." is not a folder name'],
    ["...", "epub", ""],
    ["a/b", "epub", 'must not hold "/"'],
    ["a\\b", "epub", ""],
    ["a\0b", "epub", "must not hold a NUL character"],
    [" ", "epub", ""],
    ["x".repeat(250), "epub", ""],
    ["x".repeat(251), "epub", "too long: 256 bytes as a file name, at most 255"],
    ["ü".repeat(126), "cbz", "too long: 256 bytes as a file name, at most 255"],
    ["x".repeat(255), null, ""],
  ];
  for (const [name, extension, problem] of cases) {
    assert.equal(nameProblem(name, extension), problem, JSON.stringify(name.slice(0, 12)));
  }
});

test("query values are encoded as scripts/upload encodes them, after NFC", () => {
  const cases = [
    ["Saga", "Saga"],
    ["Vol 1", "Vol%201"],
    ["a&b=c+d", "a%26b%3Dc%2Bd"],
    ["Don't (stop)!*", "Don%27t%20%28stop%29%21%2A"],
    ["-._~", "-._~"],
    ["50%", "50%25"],
    ["a/b?#", "a%2Fb%3F%23"],
    ["Cafe\u0301", "Caf%C3%A9"],
    ["日本", "%E6%97%A5%E6%9C%AC"],
  ];
  for (const [text, encoded] of cases) assert.equal(queryValue(text), encoded, text);
  assert.equal(uploadUrl("Manga", "Ōoku", "Vol 1"), "/upload?format=Manga&series=%C5%8Coku&volume=Vol%201");
  assert.equal(targetPath("Saga", "Vol 1", "cbz"), "Saga/Vol 1/Vol 1.cbz");
});

test("numbers lose leading and trailing zeros and nothing else", () => {
  const cases = [["1", "1"], ["01", "1"], ["003", "3"], ["0", "0"], ["10", "10"], ["100", "100"],
    ["2.0", "2"], ["1.50", "1.5"], ["1,5", "1.5"], [" 7 ", "7"], ["1.", "1"],
    ["-1", null], ["", null], ["1A", null], ["one", null], [undefined, null]];
  for (const [text, plain] of cases) assert.equal(plainNumber(text), plain, String(text));
});

test("series and number from the common file-name patterns", () => {
  const cases = [
    ["Saga v01.cbz", "Saga", "01"],
    ["Saga V3.cbz", "Saga", "3"],
    ["Saga Vol. 1.epub", "Saga", "1"],
    ["Saga vol.12.epub", "Saga", "12"],
    ["Saga Volume 2.pdf", "Saga", "2"],
    ["Saga - Volume 01.epub", "Saga", "01"],
    ["Saga, Vol. 4.epub", "Saga", "4"],
    ["Saga 01.cbz", "Saga", "01"],
    ["Saga - 07.cbz", "Saga", "07"],
    ["Saga #1.cbz", "Saga", "1"],
    ["Saga #12.5.cbz", "Saga", "12.5"],
    ["The Saga of Tanya the Evil v05 (2019) (Digital) [Group].cbz", "The Saga of Tanya the Evil", "05"],
    ["One_Piece_v100.cbz", "One Piece", "100"],
    ["Nav 3.pdf", "Nav", "3"],
    ["Sagav01.cbz", "Sagav01", null],
    ["Saga.epub", "Saga", null],
    ["01.pdf", "01", null],
    ["Vol. 2.epub", "Vol. 2", null],
    ["Saga-01.cbz", "Saga-01", null],
  ];
  for (const [name, series, number] of cases) {
    assert.deepEqual(namesFromFileName(name), { series, number }, name);
  }
});

test("the book's own fields come first, then the file name; Vol <n> or else the title", () => {
  const cases = [
    ["Saga v02.epub", {}, "Saga", "Vol 2"],
    ["Saga.epub", {}, "Saga", "Saga"],
    ["whatever.epub", { series: "Saga", number: "3", title: "Saga Three" }, "Saga", "Vol 3"],
    ["whatever.epub", { series: "Saga", number: "3.0" }, "Saga", "Vol 3"],
    ["whatever.epub", { series: "Saga", number: "", title: "Saga Three" }, "Saga", "Saga Three"],
    ["Saga 09.cbz", { series: "Saga", number: "-1", title: "" }, "Saga", "Vol 9"],
    ["x.epub", { series: "  ", number: "4", title: "T" }, "x", "Vol 4"],
    ["x.epub", { title: "Only a Title" }, "x", "Only a Title"],
    ["Cafe\u0301 v1.epub", {}, "Caf\u00e9", "Vol 1"],
    ["x.epub", { series: "A\u030a", title: "A\u030a" }, "\u00c5", "\u00c5"],
  ];
  for (const [name, fields, series, volume] of cases) {
    assert.deepEqual(bookNames(name, fields), { series, volume }, `${name} ${JSON.stringify(fields)}`);
  }
});
