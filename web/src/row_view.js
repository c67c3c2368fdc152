// One queued book on the page: its kind and names (editable until it is sent), the path it will
// get, its progress and its outcome.
import { element } from "./dom.js";
import { KINDS, nameProblem, targetPath } from "./names.js";
import { byteSize } from "./progress.js";

let rowsMade = 0;

const STATUS = {
  reading: "Reading the names from the book…",
  ready: "Ready to upload",
  waiting: "Waiting for its turn",
  sending: "Sending",
  resuming: "The connection broke off; resuming…",
  stored: "Stored",
  refused: "Refused by the server",
  failed: "Not sent",
  cancelled: "Cancelled",
  token: "Waiting for the token",
};

const EDITABLE = new Set(["reading", "ready", "refused", "failed", "cancelled"]);

// Rows with an upload queued or under way: they can be cancelled, not removed.
export const inFlight = (row) => ["waiting", "sending", "resuming", "token"].includes(row.state);

export function rowProblems(row) {
  const problems = [];
  const series = nameProblem(row.series.normalize("NFC"), null);
  const volume = nameProblem(row.volume.normalize("NFC"), row.extension);
  if (series) problems.push(`Series ${series}.`);
  if (volume) problems.push(`Volume ${volume}.`);
  return problems;
}

function field(labelText, control) {
  return element("label", { className: "field" }, element("span", {}, labelText), control);
}

// actions: { changed(row, what), cancel(row), retry(row), remove(row) }
export function rowView(row, actions) {
  rowsMade += 1;
  const id = `book-${rowsMade}`;
  const kind = element("select", {}, ...KINDS.map((name) => element("option", { value: name }, name)));
  const series = element("input", { type: "text", spellcheck: false, autocomplete: "off" });
  const volume = element("input", { type: "text", spellcheck: false, autocomplete: "off" });
  const path = element("p", { className: "path" });
  const problem = element("p", { className: "problem", id: `${id}-problem` });
  const progress = element("progress", { max: 100, value: 0 });
  const progressText = element("span", { className: "progress-text" });
  const transfer = element("div", { className: "transfer" }, progress, progressText);
  const status = element("p", { className: "status", id: `${id}-status` });
  const cancel = element("button", { type: "button" }, "Cancel");
  const retry = element("button", { type: "button" }, "Retry");
  const remove = element("button", { type: "button" }, "Remove");
  for (const control of [kind, series, volume]) control.setAttribute("aria-describedby", problem.id);
  for (const button of [cancel, retry, remove]) {
    button.setAttribute("aria-label", `${button.textContent} ${row.file.name}`);
  }

  const view = element("li", { className: "row", "aria-labelledby": `${id}-name` },
    element("p", { className: "name" },
      element("span", { className: "file", id: `${id}-name` }, row.file.name),
      element("span", { className: "size" }, byteSize(row.file.size))),
    element("div", { className: "fields" },
      field("Kind", kind), field("Series", series), field("Volume", volume)),
    path, problem, transfer,
    element("div", { className: "outcome" }, status, element("div", { className: "buttons" }, cancel, retry, remove)));

  kind.addEventListener("change", () => {
    row.kind = kind.value;
    actions.changed(row, "kind");
  });
  for (const [input, what] of [[series, "series"], [volume, "volume"]]) {
    input.addEventListener("input", () => {
      row[what] = input.value;
      row.edited[what] = true;
      actions.changed(row, what);
    });
  }
  cancel.addEventListener("click", () => actions.cancel(row));
  retry.addEventListener("click", () => actions.retry(row));
  remove.addEventListener("click", () => actions.remove(row));

  function render() {
    view.dataset.state = row.state;
    kind.value = row.kind;
    if (series.value !== row.series) series.value = row.series;
    if (volume.value !== row.volume) volume.value = row.volume;
    const editable = EDITABLE.has(row.state);
    for (const control of [kind, series, volume]) control.disabled = !editable;
    const problems = rowProblems(row);
    path.textContent = `Path: ${targetPath(row.series.normalize("NFC"), row.volume.normalize("NFC"), row.extension)}`;
    problem.textContent = problems.join(" ") || row.note || "";
    problem.classList.toggle("bad", problems.length > 0);
    series.setAttribute("aria-invalid", String(problems.some((text) => text.startsWith("Series"))));
    volume.setAttribute("aria-invalid", String(problems.some((text) => text.startsWith("Volume"))));
    const moving = ["sending", "resuming"].includes(row.state) || (row.state === "stored" && row.progress);
    transfer.hidden = !moving;
    if (row.progress) {
      progress.value = row.progress.percent;
      progressText.textContent = row.progress.text;
    }
    status.textContent = row.message ? `${STATUS[row.state]}: ${row.message}` : STATUS[row.state];
    cancel.hidden = !inFlight(row);
    retry.hidden = !["refused", "failed", "cancelled"].includes(row.state);
    remove.hidden = inFlight(row);
  }

  // After a row next to it went away, focus lands here rather than on the page's body.
  const focus = () => [cancel, retry, remove].find((button) => !button.hidden)?.focus();
  return { element: view, render, focus };
}
