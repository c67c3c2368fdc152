// Reading single entries of a ZIP archive (EPUB and CBZ are ZIPs) without loading the whole file:
// the end record, the central directory, then only the bytes of the entry asked for.

const END_RECORD = 0x06054b50;
const CENTRAL_HEADER = 0x02014b50;
const LOCAL_HEADER = 0x04034b50;
const END_RECORD_SIZE = 22;
const MAX_COMMENT = 0xffff;
const MAX_DIRECTORY = 16 * 1024 * 1024;

export class ZipError extends Error {}

async function bytesAt(blob, start, length) {
  if (start < 0 || start + length > blob.size) throw new ZipError("the archive is cut short");
  return new DataView(await blob.slice(start, start + length).arrayBuffer());
}

function text(view, start, length, utf8) {
  const bytes = new Uint8Array(view.buffer, view.byteOffset + start, length);
  // Names without the UTF-8 flag are code page 437; the ones looked for here are ASCII anyway.
  return new TextDecoder(utf8 ? "utf-8" : "latin1").decode(bytes);
}

// The end record is the last thing in the file, followed only by its own comment.
function endRecordOffset(tail) {
  for (let at = tail.byteLength - END_RECORD_SIZE; at >= 0; at -= 1) {
    if (tail.getUint32(at, true) !== END_RECORD) continue;
    if (at + END_RECORD_SIZE + tail.getUint16(at + 20, true) === tail.byteLength) return at;
  }
  return -1;
}

// [{ name, method, flags, compressedSize, size, offset }] in directory order.
export async function zipEntries(blob) {
  const tailLength = Math.min(blob.size, END_RECORD_SIZE + MAX_COMMENT);
  const tail = await bytesAt(blob, blob.size - tailLength, tailLength);
  const at = endRecordOffset(tail);
  if (at < 0) throw new ZipError("not a ZIP archive");
  const count = tail.getUint16(at + 10, true);
  const length = tail.getUint32(at + 12, true);
  const start = tail.getUint32(at + 16, true);
  if (count === 0xffff || length === 0xffffffff || start === 0xffffffff) {
    throw new ZipError("ZIP64 archives are not read");
  }
  if (length > MAX_DIRECTORY) throw new ZipError("the central directory is too large");
  const directory = await bytesAt(blob, start, length);
  const entries = [];
  for (let pos = 0, n = 0; n < count; n += 1) {
    if (pos + 46 > length || directory.getUint32(pos, true) !== CENTRAL_HEADER) {
      throw new ZipError("the central directory is damaged");
    }
    const flags = directory.getUint16(pos + 8, true);
    const nameLength = directory.getUint16(pos + 28, true);
    if (pos + 46 + nameLength > length) throw new ZipError("the central directory is damaged");
    entries.push({
      name: text(directory, pos + 46, nameLength, (flags & 0x800) !== 0),
      flags,
      method: directory.getUint16(pos + 10, true),
      compressedSize: directory.getUint32(pos + 20, true),
      size: directory.getUint32(pos + 24, true),
      offset: directory.getUint32(pos + 42, true),
    });
    pos += 46 + nameLength + directory.getUint16(pos + 30, true) + directory.getUint16(pos + 32, true);
  }
  return entries;
}

async function inflated(blob, limit) {
  const reader = blob.stream().pipeThrough(new DecompressionStream("deflate-raw")).getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > limit) {
      await reader.cancel();
      throw new ZipError(`an entry is larger than ${limit} bytes`);
    }
    chunks.push(value);
  }
  const whole = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    whole.set(chunk, at);
    at += chunk.length;
  }
  return whole;
}

// The entry's bytes, at most limit of them (a guard against a small file that inflates hugely).
export async function zipEntryBytes(blob, entry, limit) {
  if (entry.flags & 1) throw new ZipError(`${entry.name} is encrypted`);
  const local = await bytesAt(blob, entry.offset, 30);
  if (local.getUint32(0, true) !== LOCAL_HEADER) throw new ZipError(`${entry.name}: no local header`);
  // The local header's name and extra field need not be as long as the directory's.
  const dataStart = entry.offset + 30 + local.getUint16(26, true) + local.getUint16(28, true);
  const data = blob.slice(dataStart, dataStart + entry.compressedSize);
  if (dataStart + entry.compressedSize > blob.size) throw new ZipError("the archive is cut short");
  if (entry.method === 0) {
    if (entry.compressedSize > limit) throw new ZipError(`an entry is larger than ${limit} bytes`);
    return new Uint8Array(await data.arrayBuffer());
  }
  if (entry.method === 8) return inflated(data, limit);
  throw new ZipError(`${entry.name}: compression method ${entry.method} is not read`);
}

// XML text, UTF-16 when a byte order mark says so, else UTF-8.
export function decodedText(bytes) {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder("utf-16le").decode(bytes);
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder("utf-16be").decode(bytes);
  return new TextDecoder("utf-8").decode(bytes);
}
