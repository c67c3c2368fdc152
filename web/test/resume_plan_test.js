import { test } from "node:test";
import assert from "node:assert/strict";
import { START, nextMove, parseOffset, retryPause } from "../src/resume_plan.js";

const NETWORK = { network: true };
const answer = (status, fields = {}) => ({ status, offset: null, location: null, text: "", ...fields });

test("Upload-Offset is read as a structured-field integer", () => {
  for (const [value, offset] of [["0", 0], ["350000000", 350000000], [" 42 ", 42], ["999999999999999", 999999999999999],
    [null, null], ["", null], ["-1", null], ["+1", null], ["1.5", null], ["1e3", null], ["0x10", null],
    ["1000000000000000", null], ["12, 13", null], ["\t7", null], ["7;a=1", null]]) {
    assert.equal(parseOffset(value), offset, JSON.stringify(value));
  }
});

test("broken connections are retried after 1, 2, 4, 8 and 16 s, then the upload stops", () => {
  let state = { ...START, offset: 100 };
  const pauses = [];
  for (;;) {
    const move = nextMove(pauses.length % 2 ? "head" : "patch", NETWORK, state);
    if (move.move === "stop") {
      assert.deepEqual(move.answer, NETWORK);
      break;
    }
    assert.equal(move.move, "head", "after a break the offset is asked for");
    pauses.push(move.pause);
    state = move.state;
  }
  assert.deepEqual(pauses, [1000, 2000, 4000, 8000, 16000]);
  assert.equal(retryPause(5), null);
});

test("a retry that got further starts the pauses again; one that did not goes on counting", () => {
  const broken = nextMove("patch", NETWORK, nextMove("patch", NETWORK, { ...START, offset: 100 }).state);
  assert.equal(broken.pause, 2000);
  const further = nextMove("head", answer(204, { offset: 300 }), broken.state);
  assert.deepEqual([further.move, further.offset, further.state.retries], ["patch", 300, 0]);
  assert.equal(nextMove("patch", NETWORK, further.state).pause, 1000);
  const same = nextMove("head", answer(204, { offset: 100 }), broken.state);
  assert.deepEqual([same.move, same.offset, same.state.retries], ["patch", 100, 2]);
});

test("what each answer leads to", () => {
  const fresh = { ...START, offset: 500, retries: 1 };
  const recreated = { ...fresh, recreated: true };
  const cases = [
    // A creation that fails leaves nothing on the server to resume.
    ["create", NETWORK, fresh, { move: "stop", network: true }],
    ["create", answer(201, { location: "/upload/a", offset: 0 }), START, { move: "patch", offset: 0 }],
    ["create", answer(201, { offset: 0 }), START, { move: "stop", status: 201 }],
    ["create", answer(401), START, { move: "stop", status: 401 }],
    ["create", answer(503, { text: "Too Many Unfinished Uploads" }), START, { move: "stop", status: 503 }],
    ["head", answer(204, { offset: 700 }), fresh, { move: "patch", offset: 700 }],
    ["head", answer(204), fresh, { move: "stop", status: 204 }],
    // Expired or removed: sent again from the start, once.
    ["head", answer(404), fresh, { move: "create", forget: true }],
    ["patch", answer(404), fresh, { move: "create", forget: true }],
    ["head", answer(404), recreated, { move: "stop", status: 404 }],
    ["patch", answer(404), recreated, { move: "stop", status: 404 }],
    // Someone else's upload, or the token is missing: a creation tells which.
    ["head", answer(401), fresh, { move: "create", forget: false }],
    ["head", answer(401), recreated, { move: "stop", status: 401 }],
    ["head", answer(500), fresh, { move: "stop", status: 500 }],
    ["patch", answer(200), fresh, { move: "stored" }],
    ["patch", answer(409, { offset: 900 }), fresh, { move: "patch", offset: 900 }],
    ["patch", answer(409), fresh, { move: "head", pause: 2000 }],
    ["patch", answer(409, { offset: 900 }), { ...fresh, retries: 5 }, { move: "stop", status: 409 }],
    ["patch", answer(409), { ...fresh, retries: 5 }, { move: "stop", status: 409 }],
    ["patch", answer(400, { text: "Content Digest Mismatch" }), fresh, { move: "stop", status: 400 }],
    ["patch", answer(401), fresh, { move: "stop", status: 401 }],
  ];
  for (const [step, given, state, expected] of cases) {
    const move = nextMove(step, given, state);
    const seen = { move: move.move };
    for (const name of ["offset", "forget", "pause"]) if (name in expected) seen[name] = move[name];
    if ("status" in expected) seen.status = move.answer.status;
    if ("network" in expected) seen.network = move.answer.network;
    assert.deepEqual(seen, expected, `${step} ${JSON.stringify(given)} ${JSON.stringify(state)}`);
  }
});

test("a new creation starts its count afresh but may not start over a second time", () => {
  const first = nextMove("patch", answer(404), { ...START, retries: 4, offset: 800 });
  assert.deepEqual(first.state, { retries: 0, recreated: true, offset: 0 });
  const created = nextMove("create", answer(201, { location: "/upload/b", offset: 0 }), first.state);
  const again = nextMove("patch", answer(404), created.state);
  assert.equal(again.move, "stop");
  assert.match(again.answer.text, /no longer knows this upload/);
});
