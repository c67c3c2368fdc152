// A file sent as a resumable upload: an upload resource is created first, then the file goes to
// it; after a broken connection the server is asked how far it got and only the rest is sent.
// Browsers never show a script the interim answer that names the resource at once, so it is
// created with an empty first part.
import { START, nextMove, parseOffset } from "./resume_plan.js";
import { send } from "./transfer.js";
import { uploadKey } from "./upload_memory.js";

// events: { sending(), resuming(), progress(loaded), sent() }, loaded counted over the whole
// file. { done, cancel }: done resolves to { stored: true }, { aborted: true }, { network: true }
// or the server's refusal { status, text }. wait(ms, wake) calls wake after ms and returns what
// stops it; the tests pass their own clock.
export function resumableUpload({ file, url, contentType, token, memory, events, wait = afterDelay }) {
  const key = uploadKey(file, url);
  const authorization = token ? { Authorization: `Bearer ${token}` } : {};
  let location = memory.recall(key);
  let running = null;
  let cancelled = false;
  let wake = null;

  const pause = (ms) => new Promise((resolve) => {
    const stop = wait(ms, resolve);
    wake = () => {
      stop();
      resolve();
    };
  });

  async function request(options) {
    running = send({ ...options, headers: { ...authorization, ...options.headers } });
    const answer = await running.done;
    running = null;
    if (answer.network || answer.aborted) return answer;
    return { ...answer, offset: parseOffset(answer.header("Upload-Offset")), location: answer.header("Location") };
  }

  const steps = {
    create: () => request({
      method: "POST",
      url,
      headers: { "Content-Type": contentType, "Upload-Complete": "?0", "Upload-Length": String(file.size) },
    }),
    head: () => request({ method: "HEAD", url: location }),
    patch: (offset) => {
      events.sending();
      return request({
        method: "PATCH",
        url: location,
        headers: { "Content-Type": "application/partial-upload", "Upload-Offset": String(offset), "Upload-Complete": "?1" },
        body: file.slice(offset),
        onProgress: (loaded) => events.progress(offset + loaded),
        onSent: events.sent,
      });
    },
  };

  async function run() {
    let state = START;
    let move = location ? { move: "head" } : { move: "create", forget: false };
    for (;;) {
      if (move.pause) {
        events.resuming();
        await pause(move.pause);
      }
      if (cancelled) return { aborted: true };
      if (move.move === "create" && move.forget) {
        memory.forget(key);
        location = null;
      }
      const answer = await steps[move.move](move.offset);
      if (answer.aborted) return answer;
      if (move.move === "create" && answer.status === 201 && answer.location) {
        location = answer.location;
        memory.remember(key, location);
      }
      move = nextMove(move.move, answer, state);
      state = move.state;
      if (move.move === "stored" || (move.move === "stop" && move.answer.status === 404)) memory.forget(key);
      if (move.move === "stored") return { stored: true };
      if (move.move === "stop") return move.answer;
    }
  }

  function cancel() {
    cancelled = true;
    running?.abort();
    wake?.();
    if (location) {
      // Given up: the server may drop the part at once rather than keep it for a day.
      send({ method: "DELETE", url: location, headers: authorization });
      memory.forget(key);
    }
  }

  return { done: run(), cancel };
}

function afterDelay(ms, wake) {
  const timer = setTimeout(wake, ms);
  return () => clearTimeout(timer);
}
