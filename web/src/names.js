// What the server will make of a file and its names: which files it takes, the folder names it
// refuses, the path a book gets, and series and volume guessed from a file name.

export const KINDS = ["Novel", "Manga", "Hentai"];

const TYPES = {
  epub: { contentType: "application/epub+zip", kind: "Novel" },
  cbz: { contentType: "application/comic+zip", kind: "Manga" },
  pdf: { contentType: "application/pdf", kind: "Novel" },
};

// The longest file name most Linux file systems take, in bytes.
const NAME_MAX = 255;

// { extension, contentType, kind } for a book the server stores, else { reason }.
export function bookType(fileName) {
  const dot = fileName.lastIndexOf(".");
  if (dot <= 0 || dot === fileName.length - 1) {
    return { reason: "no .epub, .cbz or .pdf at the end of its name" };
  }
  const extension = fileName.slice(dot + 1).toLowerCase();
  const type = TYPES[extension];
  if (!type) return { reason: `.${extension} files are not stored; only .epub, .cbz and .pdf` };
  return { extension, ...type };
}

// Why the server would refuse this series or volume, or "" when it takes it.
export function nameProblem(name, extension) {
  if (name === "") return "must not be empty";
  if (name === "." || name === "..") return `"${name}" is not a folder name`;
  if (name.includes("/")) return 'must not hold "/"';
  if (name.includes("\0")) return "must not hold a NUL character";
  const bytes = new TextEncoder().encode(extension ? `${name}.${extension}` : name).length;
  if (bytes > NAME_MAX) return `too long: ${bytes} bytes as a file name, at most ${NAME_MAX}`;
  return "";
}

export function targetPath(series, volume, extension) {
  return `${series}/${volume}/${volume}.${extension}`;
}

// As scripts/upload sends them: NFC, then everything but RFC 3986's unreserved characters
// percent-encoded (encodeURIComponent leaves !'()* alone, so those are done here).
export function queryValue(text) {
  return encodeURIComponent(text.normalize("NFC")).replace(
    /[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
}

export function uploadUrl(kind, series, volume) {
  return `/upload?format=${queryValue(kind)}&series=${queryValue(series)}&volume=${queryValue(volume)}`;
}

// "003" -> "3", "1.50" -> "1.5", "2.0" -> "2"; null when the text is not a plain number.
export function plainNumber(text) {
  const found = /^\s*0*(\d+?)(?:[.,](\d*?)0*)?\s*$/.exec(String(text ?? ""));
  if (!found) return null;
  return found[2] ? `${found[1]}.${found[2]}` : found[1];
}

// Kavita's scanner reads "Vol 3" best; without a number the book's title stands in.
export function volumeName(number, title) {
  const plain = number == null ? null : plainNumber(number);
  return plain == null ? title : `Vol ${plain}`;
}

// Release tags such as "(2019)", "[Digital]" or "{r2}" say nothing about series or volume.
function withoutTags(stem) {
  return stem.replace(/[_]+/g, " ").replace(/\s*(\([^)]*\)|\[[^\]]*\]|\{[^}]*\})\s*/g, " ")
    .replace(/\s+/g, " ").trim();
}

const PATTERNS = [
  // "Saga v01", "Saga Vol. 1", "Saga - Volume 01", "Saga vol.3"
  /^(.+?)[\s,-]*\b(?:v|vol|volume)\.?\s*(\d+(?:\.\d+)?)$/i,
  // "Saga #1"
  /^(.+?)[\s,-]*#\s*(\d+(?:\.\d+)?)$/,
  // "Saga 01", "Saga - 01"
  /^(.+?)[\s,]*(?:\s-\s*|\s)(\d+(?:\.\d+)?)$/,
];

// { series, number } from a file name by the usual patterns, or { series: stem, number: null }.
export function namesFromFileName(fileName) {
  const dot = fileName.lastIndexOf(".");
  const stem = withoutTags(dot > 0 ? fileName.slice(0, dot) : fileName);
  for (const pattern of PATTERNS) {
    const found = pattern.exec(stem);
    if (found) {
      const series = found[1].replace(/[\s,-]+$/, "");
      // "Vol. 2" alone names no series.
      if (series && !/^(?:v|vol|volume)\.?$/i.test(series)) return { series, number: found[2] };
    }
  }
  return { series: stem, number: null };
}

// Series and volume for a book: what it says about itself first, then its file name.
// fields: { series, number, title } read from the book, any of them missing.
export function bookNames(fileName, fields = {}) {
  const fromName = namesFromFileName(fileName);
  const series = (fields.series || "").trim() || fromName.series;
  const number = plainNumber(fields.number) != null ? fields.number : fromName.number;
  const title = (fields.title || "").trim() || fromName.series;
  return { series: series.normalize("NFC"), volume: volumeName(number, title).normalize("NFC") };
}
