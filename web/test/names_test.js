import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { bookType, bookNames, nameProblem, namesFromFileName, plainNumber, queryValue, targetPath, uploadUrl } from "../src/names.js";

// The tables scripts/upload and the server's unit tests read as well.
const cases = JSON.parse(readFileSync(new URL("../../tests/data/book_names.json", import.meta.url), "utf8"));

test("files are taken by extension in any letter case, others with a reason", () => {
  for (const [name, extension, contentType, kind] of cases.bookType) {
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
  const problems = [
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
  for (const [name, extension, problem] of problems) {
    assert.equal(nameProblem(name, extension), problem, JSON.stringify(name.slice(0, 12)));
  }
});

test("query values are encoded as scripts/upload encodes them, after NFC", () => {
  for (const [text, encoded] of cases.queryValue) assert.equal(queryValue(text), encoded, text);
  assert.equal(uploadUrl("Manga", "Ōoku", "Vol 1"), "/upload?format=Manga&series=%C5%8Coku&volume=Vol%201");
  assert.equal(targetPath("Saga", "Vol 1", "cbz"), "Saga/Vol 1/Vol 1.cbz");
});

test("numbers lose leading and trailing zeros and nothing else", () => {
  for (const [text, plain] of cases.plainNumber) assert.equal(plainNumber(text), plain, String(text));
});

test("series and number from the common file-name patterns", () => {
  for (const [name, series, number] of cases.namesFromFileName) {
    assert.deepEqual(namesFromFileName(name), { series, number }, name);
  }
});

test("the book's own fields come first, then the file name; Vol <n> or else the title", () => {
  for (const [name, fields, series, volume] of cases.bookNames) {
    assert.deepEqual(bookNames(name, fields), { series, volume }, `${name} ${JSON.stringify(fields)}`);
  }
});
