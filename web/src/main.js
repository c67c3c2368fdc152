// The upload page: books dropped or picked become rows, names are read from each book, and
// uploads go out two at a time in the order the books were added.
import { bookType, bookNames, uploadUrl, KINDS } from "./names.js";
import { bookFields } from "./metadata.js";
import { SpeedMeter, progressText } from "./progress.js";
import { UploadQueue } from "./queue.js";
import { recall, keep } from "./storage.js";
import { rowView, rowProblems, inFlight } from "./row_view.js";
import { resumableUpload } from "./resumable_upload.js";
import { UploadMemory } from "./upload_memory.js";
import { element } from "./dom.js";

const $ = (id) => document.getElementById(id);
const picker = $("picker");
const uploadButton = $("upload");
const cancelAllButton = $("cancel-all");
const atOnce = $("at-once");
const list = $("queue");
const summary = $("summary");
const announcer = $("announcer");
const tokenDialog = $("token-dialog");
const tokenInput = $("token");
const rememberToken = $("remember");

const rows = [];
const queue = new UploadQueue(upload);
let token = recall("token") || "";
const uploads = new UploadMemory({ load: () => recall("uploads"), save: (text) => keep("uploads", text) });

function announce(text) {
  announcer.textContent = text;
}

function rememberedKind(extension, fallback) {
  const kind = recall(`kind.${extension}`);
  return KINDS.includes(kind) ? kind : fallback;
}

function render(row) {
  row.view.render();
  const counts = {};
  for (const each of rows) counts[each.state] = (counts[each.state] || 0) + 1;
  const sendable = rows.some((each) => each.state === "ready" && rowProblems(each).length === 0);
  uploadButton.disabled = !sendable;
  cancelAllButton.disabled = !rows.some(inFlight);
  const parts = [];
  const toSend = (counts.sending || 0) + (counts.resuming || 0) + (counts.waiting || 0);
  if (toSend) parts.push(`${toSend} to send`);
  if (counts.stored) parts.push(`${counts.stored} stored`);
  const unsent = (counts.refused || 0) + (counts.failed || 0);
  if (unsent) parts.push(`${unsent} not stored`);
  summary.textContent = parts.join(", ");
}

function renderAll() {
  for (const row of rows) render(row);
}

function sendIfReady(row) {
  if (row.state !== "ready" || rowProblems(row).length > 0) return false;
  row.state = "waiting";
  row.message = "";
  queue.queue(row);
  return true;
}

function finish(row, state, message, spoken) {
  row.state = state;
  row.message = message;
  render(row);
  announce(`${row.file.name}: ${spoken ?? (message || state)}`);
}

async function upload(row) {
  row.state = "sending";
  row.message = "";
  row.progress = { percent: 0, text: "0 %" };
  const meter = new SpeedMeter();
  render(row);
  const total = row.file.size;
  const transfer = resumableUpload({
    file: row.file,
    url: uploadUrl(row.kind, row.series, row.volume),
    contentType: row.contentType,
    token,
    memory: uploads,
    events: {
      sending() {
        row.state = "sending";
        render(row);
      },
      resuming() {
        if (row.state !== "resuming") announce(`${row.file.name}: the connection broke off, resuming`);
        row.state = "resuming";
        render(row);
      },
      progress(loaded) {
        meter.add(performance.now(), loaded);
        row.progress = {
          percent: total > 0 ? Math.floor((loaded * 100) / total) : 100,
          text: progressText(loaded, total, meter.bytesPerSecond()),
        };
        render(row);
      },
      sent() {
        row.progress = { percent: 100, text: "100 % · sent, waiting for the server" };
        render(row);
      },
    },
  });
  row.transfer = transfer;
  const outcome = await transfer.done;
  row.transfer = null;
  if (outcome.aborted) {
    row.progress = null;
    finish(row, "cancelled", "");
  } else if (outcome.network) {
    row.progress = null;
    finish(row, "failed", "the server could not be reached or the connection broke off", "not sent, the server could not be reached");
  } else if (outcome.stored) {
    row.progress = { percent: 100, text: "100 %" };
    finish(row, "stored", "", "stored");
  } else if (outcome.status === 401) {
    row.progress = null;
    row.state = "token";
    render(row);
    askForToken();
  } else {
    row.progress = null;
    const text = outcome.text.trim() || `status ${outcome.status}`;
    finish(row, "refused", text, `refused: ${text}`);
  }
}

function askForToken() {
  queue.hold();
  if (tokenDialog.open) return;
  $("token-message").textContent = token
    ? "The server did not accept that token. Enter the upload token again."
    : "The server asks for its upload token.";
  tokenInput.value = token;
  rememberToken.checked = recall("token") != null;
  tokenDialog.showModal();
  tokenInput.focus();
}

function closeTokenDialog(given) {
  tokenDialog.close();
  const waitingForToken = rows.filter((row) => row.state === "token");
  if (given) {
    token = tokenInput.value;
    keep("token", rememberToken.checked ? token : null);
    for (const row of waitingForToken) {
      row.state = "waiting";
      queue.queue(row);
    }
  } else {
    for (const row of waitingForToken) finish(row, "refused", "Unauthorized (no token given)");
  }
  queue.release();
  renderAll();
}

const actions = {
  changed(row, what) {
    if (what === "kind") keep(`kind.${row.extension}`, row.kind);
    render(row);
  },
  cancel(row) {
    if (row.transfer) {
      row.transfer.cancel();
      return;
    }
    queue.unqueue(row);
    finish(row, "cancelled", "");
  },
  retry(row) {
    row.state = "ready";
    row.message = "";
    sendIfReady(row);
    render(row);
  },
  remove(row) {
    const index = rows.indexOf(row);
    rows.splice(index, 1);
    queue.remove(row);
    row.view.element.remove();
    renderAll();
    const neighbour = rows[index] ?? rows[index - 1];
    if (neighbour) neighbour.view.focus();
    else $("choose").focus();
  },
};

async function readNames(row) {
  const { fields, problem } = await bookFields(row.file, row.extension);
  const names = bookNames(row.file.name, fields);
  if (!row.edited.series) row.series = names.series;
  if (!row.edited.volume) row.volume = names.volume;
  if (problem) row.note = `Names taken from the file name: ${problem}.`;
  row.state = "ready";
  if (row.sendWhenRead) sendIfReady(row);
  render(row);
}

function rejected(file, reason) {
  $("rejected-section").hidden = false;
  $("rejected").append(element("li", {}, element("span", { className: "file" }, file.name), ` — ${reason}; not sent.`));
  announce(`${file.name}: not accepted, ${reason}`);
}

function addFiles(files) {
  for (const file of files) {
    const type = bookType(file.name);
    if (type.reason) {
      rejected(file, type.reason);
      continue;
    }
    const fromName = bookNames(file.name);
    const row = {
      file,
      extension: type.extension,
      contentType: type.contentType,
      kind: rememberedKind(type.extension, type.kind),
      series: fromName.series,
      volume: fromName.volume,
      edited: { series: false, volume: false },
      state: "reading",
      message: "",
      note: "",
      progress: null,
      sendWhenRead: atOnce.checked,
    };
    row.view = rowView(row, actions);
    rows.push(row);
    queue.add(row);
    list.append(row.view.element);
    render(row);
    readNames(row);
  }
}

function takeTokenFromAddress() {
  const prefix = "#token=";
  if (!location.hash.startsWith(prefix)) return;
  const raw = location.hash.slice(prefix.length);
  // Out of the address bar (and so out of the history and of a shared screen) at once.
  history.replaceState(null, "", location.pathname + location.search);
  try {
    token = decodeURIComponent(raw);
  } catch {
    token = raw;
  }
}

takeTokenFromAddress();
atOnce.checked = recall("start-at-once") === "yes";
atOnce.addEventListener("change", () => keep("start-at-once", atOnce.checked ? "yes" : null));
$("choose").addEventListener("click", () => picker.click());
picker.addEventListener("change", () => {
  addFiles(picker.files);
  picker.value = "";
});
uploadButton.addEventListener("click", () => {
  for (const row of rows) {
    if (row.state === "reading") row.sendWhenRead = true;
    else sendIfReady(row);
  }
  renderAll();
});
cancelAllButton.addEventListener("click", () => {
  for (const row of rows) {
    if (inFlight(row)) actions.cancel(row);
  }
});
$("token-form").addEventListener("submit", (event) => {
  event.preventDefault();
  closeTokenDialog(true);
});
$("token-cancel").addEventListener("click", () => closeTokenDialog(false));
tokenDialog.addEventListener("cancel", (event) => {
  event.preventDefault();
  closeTokenDialog(false);
});

// Files dropped anywhere on the page; without this the browser would open the file instead.
document.addEventListener("dragover", (event) => {
  event.preventDefault();
  document.body.classList.add("dragging");
});
document.addEventListener("dragleave", (event) => {
  if (!event.relatedTarget) document.body.classList.remove("dragging");
});
document.addEventListener("drop", (event) => {
  event.preventDefault();
  document.body.classList.remove("dragging");
  addFiles(event.dataTransfer.files);
});
window.addEventListener("beforeunload", (event) => {
  if (rows.some(inFlight)) {
    event.preventDefault();
    event.returnValue = "";
  }
});
