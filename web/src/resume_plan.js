// How a resumable upload goes on after each answer, apart from the requests themselves: the
// server keeps what it has taken, so after a broken connection only the rest is sent again.

// Pauses before the retries that follow one another without progress.
export const RETRY_PAUSES_MS = [1000, 2000, 4000, 8000, 16000];

// The pause before retry number `retries` (counted from 0), or null once they are used up.
export function retryPause(retries) {
  return retries < RETRY_PAUSES_MS.length ? RETRY_PAUSES_MS[retries] : null;
}

// Upload-Offset is a structured-field integer: up to 15 digits, no sign, nothing else beside.
export function parseOffset(value) {
  if (value == null) return null;
  const text = value.replace(/^ +| +$/g, "");
  return /^[0-9]{1,15}$/.test(text) ? Number(text) : null;
}

export const START = { retries: 0, recreated: false, offset: 0 };

// step: "create", "head" or "patch", the request just ended; answer: { network: true } when none
// came, else { status, offset, location, text }; state: as START. The next move is one of
//   { move: "patch", offset }        send the file from offset on
//   { move: "head", pause }          ask the server how far it got, after pause ms
//   { move: "create", forget }       a new upload resource, forgetting the remembered one
//   { move: "stored" }               the server has the whole file
//   { move: "stop", answer }         the upload ends with this answer ({ network: true }: none)
// each with the state to go on with.
export function nextMove(step, answer, state) {
  const retry = (move) => {
    const pause = retryPause(state.retries);
    if (pause == null) return { move: "stop", answer, state };
    return { ...move, pause, state: { ...state, retries: state.retries + 1 } };
  };
  const startOver = () => {
    if (state.recreated) {
      const text = "the server no longer knows this upload (it expired or was removed); sent again once, lost again";
      return { move: "stop", answer: { status: 404, text }, state };
    }
    return { move: "create", forget: true, state: { ...START, recreated: true } };
  };
  const sendFrom = (offset) => {
    // A retry that got further starts the count of retries again.
    const retries = offset > state.offset ? 0 : state.retries;
    return { move: "patch", offset, state: { ...state, retries, offset } };
  };

  if (answer.network) {
    // Before a resource exists nothing is lost: the person is told, as for a plain upload.
    if (step === "create") return { move: "stop", answer, state };
    return retry({ move: "head" });
  }
  if (step === "create") {
    if (answer.status !== 201) return { move: "stop", answer, state };
    if (!answer.location || answer.offset == null) {
      return { move: "stop", answer: { status: 201, text: "the server did not say where the upload goes on" }, state };
    }
    return sendFrom(answer.offset);
  }
  if (answer.status === 404) return startOver();
  if (step === "head") {
    if (answer.status === 204 && answer.offset != null) return sendFrom(answer.offset);
    // The remembered upload may belong to a token this server no longer takes; a creation tells
    // whether the token given now is any good.
    if (answer.status === 401 && !state.recreated) {
      return { move: "create", forget: false, state: { ...START, recreated: true } };
    }
    return { move: "stop", answer, state };
  }
  if (answer.status === 200) return { move: "stored", state };
  if (answer.status === 409) {
    // The offset is named when it differs; without one, an earlier append is still running on
    // the server, which has not yet noticed that its connection is gone.
    if (answer.offset != null) {
      if (retryPause(state.retries) == null) return { move: "stop", answer, state };
      return { move: "patch", offset: answer.offset, state: { ...state, retries: state.retries + 1, offset: answer.offset } };
    }
    return retry({ move: "head" });
  }
  return { move: "stop", answer, state };
}
