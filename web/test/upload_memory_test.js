import { test } from "node:test";
import assert from "node:assert/strict";
import { UploadMemory, uploadKey } from "../src/upload_memory.js";

const HOUR = 60 * 60 * 1000;

function memory(start = 1_700_000_000_000) {
  const clock = { now: start };
  const store = { text: null, saves: 0 };
  const kept = new UploadMemory({
    load: () => store.text,
    save: (text) => {
      store.text = text;
      store.saves += 1;
    },
    now: () => clock.now,
  });
  return { kept, store, clock };
}

const book = { name: "Saga v01.cbz", size: 700_000_000, lastModified: 1_690_000_000_000 };
const TARGET = "/upload?format=Manga&series=Saga&volume=Vol%201";

test("the same file to the same place finds its upload; anything else does not", () => {
  const { kept } = memory();
  kept.remember(uploadKey(book, TARGET), "/upload/first");
  assert.equal(kept.recall(uploadKey({ ...book }, TARGET)), "/upload/first");
  for (const other of [
    uploadKey({ ...book, name: "Saga v02.cbz" }, TARGET),
    uploadKey({ ...book, size: book.size + 1 }, TARGET),
    uploadKey({ ...book, lastModified: book.lastModified + 1 }, TARGET),
    uploadKey(book, "/upload?format=Manga&series=Saga&volume=Vol%202"),
  ]) {
    assert.equal(kept.recall(other), null, other);
  }
  kept.remember(uploadKey(book, TARGET), "/upload/second");
  assert.equal(kept.recall(uploadKey(book, TARGET)), "/upload/second");
});

test("forgetting the last entry leaves nothing stored", () => {
  const { kept, store } = memory();
  kept.remember("a", "/upload/a");
  kept.remember("b", "/upload/b");
  kept.forget("a");
  assert.deepEqual([kept.recall("a"), kept.recall("b")], [null, "/upload/b"]);
  kept.forget("b");
  assert.equal(store.text, null);
});

test("entries go after 24 h, as the server's unfinished uploads do", () => {
  const { kept, store, clock } = memory();
  kept.remember("old", "/upload/old");
  clock.now += 23 * HOUR;
  kept.remember("new", "/upload/new");
  assert.equal(kept.recall("old"), "/upload/old");
  clock.now += HOUR;
  assert.equal(kept.recall("old"), null);
  kept.forget("nothing");
  assert.deepEqual(Object.keys(JSON.parse(store.text)), ["new"], "an expired entry is dropped from storage");
});

test("only the newest fifty are kept", () => {
  const { kept, store, clock } = memory();
  for (let n = 0; n < 60; n += 1) {
    kept.remember(`file ${n}`, `/upload/${n}`);
    clock.now += 1000;
  }
  const stored = Object.keys(JSON.parse(store.text));
  assert.equal(stored.length, 50);
  assert.equal(kept.recall("file 9"), null);
  assert.equal(kept.recall("file 10"), "/upload/10");
  assert.equal(kept.recall("file 59"), "/upload/59");
});

test("unreadable storage counts as empty and is replaced", () => {
  for (const junk of ["not json", "[1,2]", "null", "42", '{"k":{"location":7,"created":1}}',
    '{"k":{"location":"/upload/x"}}', '{"k":{"location":"/upload/x","created":9e15}}']) {
    const { kept, store } = memory();
    store.text = junk;
    assert.equal(kept.recall("k"), null, junk);
    kept.remember("other", "/upload/other");
    assert.deepEqual(Object.keys(JSON.parse(store.text)), ["other"], junk);
  }
});
