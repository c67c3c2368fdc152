import { test } from "node:test";
import assert from "node:assert/strict";
import { resumableUpload } from "../src/resumable_upload.js";
import { UploadMemory, uploadKey } from "../src/upload_memory.js";

// A stand-in for XMLHttpRequest that answers from a script, one entry per request: an answer
// { status, headers }, or "network" for a connection that breaks.
function fakeServer(script) {
  const seen = [];
  globalThis.XMLHttpRequest = class {
    constructor() {
      this.listeners = {};
      this.headers = {};
      this.upload = { addEventListener() {} };
    }

    addEventListener(name, listener) {
      this.listeners[name] = listener;
    }

    open(method, url) {
      Object.assign(this, { method, url });
    }

    setRequestHeader(name, value) {
      this.headers[name] = value;
    }

    send(body) {
      seen.push({ method: this.method, url: this.url, headers: this.headers, size: body?.size ?? 0 });
      const answer = script.shift();
      if (answer === undefined) return;
      setImmediate(() => {
        if (answer === "network") return this.listeners.error();
        this.status = answer.status;
        this.responseText = "";
        this.getResponseHeader = (name) => answer.headers?.[name] ?? null;
        return this.listeners.load();
      });
    }

    abort() {
      this.listeners.abort();
    }
  };
  return seen;
}

const file = new Blob(["0123456789"]);
Object.assign(file, { name: "Saga v01.cbz", lastModified: 1 });
const URL = "/upload?format=Manga&series=Saga&volume=Vol%201";
const created = (location) => ({ status: 201, headers: { Location: location, "Upload-Offset": "0" } });

// The upload's pauses, run only when the test moves the clock on.
function fakeClock() {
  let now = 0;
  let timers = [];
  return {
    wait(ms, wake) {
      const timer = { at: now + ms, wake };
      timers.push(timer);
      return () => { timers = timers.filter((each) => each !== timer); };
    },
    tick(ms) {
      now += ms;
      const due = timers.filter(({ at }) => at <= now);
      timers = timers.filter(({ at }) => at > now);
      for (const { wake } of due) wake();
    },
  };
}

function start(stored = null) {
  const clock = fakeClock();
  const store = { text: stored };
  const memory = new UploadMemory({ load: () => store.text, save: (text) => { store.text = text; } });
  const resuming = [];
  const upload = resumableUpload({
    file, url: URL, contentType: "application/comic+zip", token: "t", memory,
    events: { sending() {}, resuming: () => resuming.push(true), progress() {}, sent() {} },
    wait: clock.wait,
  });
  return { upload, store, memory, resuming, clock };
}

// Lets the fake answers and the code awaiting them run, then the pause before a retry pass.
async function settle(clock, ms = 0) {
  for (let n = 0; n < 5; n += 1) await new Promise((resolve) => setImmediate(resolve));
  clock.tick(ms);
  for (let n = 0; n < 5; n += 1) await new Promise((resolve) => setImmediate(resolve));
}

test("a broken append asks for the offset and sends only the rest", async () => {
  const seen = fakeServer([created("/upload/a"), "network",
    { status: 204, headers: { "Upload-Offset": "4" } }, { status: 200 }]);
  const { upload, store, resuming, clock } = start();
  await settle(clock);
  assert.match(store.text, /\/upload\/a/, "remembered once created");
  await settle(clock, 999);
  assert.equal(seen.length, 2, "still pausing before the first retry");
  await settle(clock, 1);
  assert.deepEqual(await upload.done, { stored: true });
  assert.deepEqual(seen.map(({ method, url, size }) => [method, url, size]),
    [["POST", URL, 0], ["PATCH", "/upload/a", 10], ["HEAD", "/upload/a", 0], ["PATCH", "/upload/a", 6]]);
  assert.deepEqual(seen.map(({ headers }) => headers["Upload-Offset"]), [undefined, "0", undefined, "4"]);
  assert.ok(seen.every(({ headers }) => headers.Authorization === "Bearer t"));
  assert.deepEqual(resuming, [true]);
  assert.equal(store.text, null, "forgotten once stored");
});

test("cancelled while waiting to resume: the upload is deleted on the server and forgotten", async () => {
  const seen = fakeServer([created("/upload/a"), "network", { status: 204 }]);
  const { upload, store, resuming, clock } = start();
  await settle(clock);
  assert.deepEqual(resuming, [true], "waiting before the retry");
  upload.cancel();
  assert.deepEqual(await upload.done, { aborted: true });
  assert.deepEqual(seen.map(({ method, url }) => [method, url]),
    [["POST", URL], ["PATCH", "/upload/a"], ["DELETE", "/upload/a"]]);
  assert.equal(store.text, null);
});

test("a remembered upload the server no longer knows is sent anew, to the new address", async () => {
  const earlier = new UploadMemory({ load: () => null, save: (text) => { earlier.text = text; } });
  earlier.remember(uploadKey(file, URL), "/upload/old");
  const seen = fakeServer([{ status: 404 }, created("/upload/new"), { status: 200 }]);
  const { upload, store } = start(earlier.text);
  assert.deepEqual(await upload.done, { stored: true });
  assert.deepEqual(seen.map(({ method, url, headers }) => [method, url, headers["Upload-Offset"]]),
    [["HEAD", "/upload/old", undefined], ["POST", URL, undefined], ["PATCH", "/upload/new", "0"]]);
  assert.equal(store.text, null);
});
