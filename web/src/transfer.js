// One upload through XMLHttpRequest, since fetch reports no upload progress.

// { done, abort }: done resolves to { status, text }, { network: true } or { aborted: true }.
export function sendFile({ file, url, contentType, token, onProgress, onSent }) {
  const request = new XMLHttpRequest();
  const done = new Promise((resolve) => {
    request.addEventListener("load", () => resolve({ status: request.status, text: request.responseText }));
    request.addEventListener("error", () => resolve({ network: true }));
    request.addEventListener("timeout", () => resolve({ network: true }));
    request.addEventListener("abort", () => resolve({ aborted: true }));
  });
  request.upload.addEventListener("progress", (event) => {
    onProgress(event.loaded, event.lengthComputable ? event.total : file.size);
  });
  request.upload.addEventListener("load", () => onSent());
  request.open("POST", url);
  request.setRequestHeader("Content-Type", contentType);
  if (token) request.setRequestHeader("Authorization", `Bearer ${token}`);
  request.send(file);
  return { done, abort: () => request.abort() };
}
