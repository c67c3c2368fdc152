// Small ZIP archives for the reader's tests, with the quirks real archives have on request.
import { deflateRawSync } from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function header(fields) {
  const buffer = Buffer.alloc(fields.reduce((sum, [size]) => sum + size, 0));
  let at = 0;
  for (const [size, value] of fields) {
    if (size === 2) buffer.writeUInt16LE(value, at);
    else buffer.writeUInt32LE(value, at);
    at += size;
  }
  return buffer;
}

// entries: [{ name, data, deflate, localExtra, utf8 }]; options: { comment, zip64 }
export function zipBytes(entries, { comment = "", zip64 = false } = {}) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const entry of entries) {
    const data = Buffer.from(entry.data);
    const stored = entry.deflate ? deflateRawSync(data) : data;
    const name = Buffer.from(entry.name);
    const localExtra = Buffer.alloc(entry.localExtra ?? 0);
    const flags = entry.utf8 ? 0x800 : 0;
    const method = entry.deflate ? 8 : 0;
    const common = [[2, 20], [2, flags], [2, method], [2, 0], [2, 0], [4, crc32(data)],
      [4, stored.length], [4, data.length], [2, name.length]];
    const local = Buffer.concat([header([[4, 0x04034b50], ...common, [2, localExtra.length]]), name, localExtra, stored]);
    central.push(Buffer.concat([
      header([[4, 0x02014b50], [2, 20], ...common, [2, 0], [2, 0], [2, 0], [2, 0], [4, 0], [4, offset]]),
      name]));
    parts.push(local);
    offset += local.length;
  }
  const directory = Buffer.concat(central);
  const commentBytes = Buffer.from(comment);
  const end = header([[4, 0x06054b50], [2, 0], [2, 0], [2, entries.length], [2, zip64 ? 0xffff : entries.length],
    [4, directory.length], [4, offset], [2, commentBytes.length]]);
  return new Uint8Array(Buffer.concat([...parts, directory, end, commentBytes]));
}
