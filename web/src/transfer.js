// One request through XMLHttpRequest, since fetch reports no upload progress.

// The server's text, or the title of a problem document (the upload resources answer some
// refusals that way).
function answerText(request) {
  const text = request.responseText;
  if (!(request.getResponseHeader("Content-Type") || "").startsWith("application/problem+json")) return text;
  try {
    return JSON.parse(text).title || text;
  } catch {
    return text;
  }
}

// { done, abort }: done resolves to { status, text, header(name) }, { network: true } or
// { aborted: true }.
export function send({ method, url, headers = {}, body = null, onProgress, onSent }) {
  const request = new XMLHttpRequest();
  const done = new Promise((resolve) => {
    request.addEventListener("load", () => resolve({
      status: request.status,
      text: answerText(request),
      header: (name) => request.getResponseHeader(name),
    }));
    request.addEventListener("error", () => resolve({ network: true }));
    request.addEventListener("timeout", () => resolve({ network: true }));
    request.addEventListener("abort", () => resolve({ aborted: true }));
  });
  if (onProgress) request.upload.addEventListener("progress", (event) => onProgress(event.loaded));
  if (onSent) request.upload.addEventListener("load", () => onSent());
  request.open(method, url);
  for (const [name, value] of Object.entries(headers)) request.setRequestHeader(name, value);
  request.send(body);
  return { done, abort: () => request.abort() };
}
