import { test } from "node:test";
import assert from "node:assert/strict";
import { UploadQueue } from "../src/queue.js";

// A start function whose uploads end only when the test says so.
function harness(limit) {
  const started = [];
  const endings = new Map();
  const queue = new UploadQueue((item) => {
    started.push(item.name);
    return new Promise((resolve) => endings.set(item.name, resolve));
  }, limit);
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const end = async (name) => {
    endings.get(name)();
    await settle();
  };
  return { queue, started, end, settle };
}

const item = (name) => ({ name, waiting: false });

test("two at a time, in the order added, whatever the order queued", async () => {
  const { queue, started, end, settle } = harness(2);
  const [a, b, c, d] = ["a", "b", "c", "d"].map(item);
  for (const each of [a, b, c, d]) queue.add(each);
  for (const each of [d, c, b]) queue.queue(each);
  await settle();
  assert.deepEqual(started, ["b", "c"]);
  queue.queue(a);
  await end("c");
  assert.deepEqual(started, ["b", "c", "a"], "a was added first, so it goes before d");
  await end("b");
  await end("a");
  assert.deepEqual(started, ["b", "c", "a", "d"]);
});

test("held while the token is asked for; unqueued and removed items never start", async () => {
  const { queue, started, end, settle } = harness(2);
  const [a, b, c, d] = ["a", "b", "c", "d"].map(item);
  queue.queue(a);
  await settle();
  queue.hold();
  for (const each of [b, c, d]) queue.queue(each);
  await settle();
  assert.deepEqual(started, ["a"]);
  await end("a");
  assert.deepEqual(started, ["a"], "an ending upload does not start the next while held");
  queue.unqueue(b);
  queue.remove(c);
  queue.release();
  await settle();
  assert.deepEqual(started, ["a", "d"]);
});

test("an upload that throws frees its place", async () => {
  const started = [];
  const queue = new UploadQueue((each) => {
    started.push(each.name);
    if (each.name === "a") throw new Error("broken");
    return Promise.resolve();
  }, 1);
  const reported = [];
  const consoleError = console.error;
  console.error = (...parts) => reported.push(parts.map(String).join(" "));
  try {
    queue.queue(item("a"));
    queue.queue(item("b"));
    await new Promise((resolve) => setTimeout(resolve, 10));
  } finally {
    console.error = consoleError;
  }
  assert.deepEqual(started, ["a", "b"]);
  assert.deepEqual(reported, ["bookdrop: an upload stopped on an error: Error: broken"]);
});
