// What an EPUB or CBZ says about its series, number and title, read in the browser.
import { zipEntries, zipEntryBytes, decodedText } from "./zip.js";
import { plainNumber } from "./names.js";

const ENTRY_LIMIT = 4 * 1024 * 1024;

async function xmlDocument(file, entry) {
  const text = decodedText(await zipEntryBytes(file, entry, ENTRY_LIMIT));
  const document = new DOMParser().parseFromString(text, "application/xml");
  if (document.getElementsByTagName("parsererror").length > 0) {
    throw new Error(`${entry.name} is not well-formed XML`);
  }
  return document;
}

function elements(document, localName) {
  return [...document.getElementsByTagNameNS("*", localName)];
}

function trimmedText(element) {
  return element ? element.textContent.trim() : "";
}

// EPUB 3 collections first (the one typed "series" if there are several), then calibre's meta.
function opfFields(opf) {
  const metas = elements(opf, "meta");
  const refining = (id, property) => metas.find(
    (meta) => meta.getAttribute("refines") === `#${id}` && meta.getAttribute("property") === property);
  const collections = metas.filter((meta) => meta.getAttribute("property") === "belongs-to-collection");
  const collection = collections.find(
    (meta) => trimmedText(refining(meta.getAttribute("id"), "collection-type")) === "series")
    || collections[0];
  const title = trimmedText(elements(opf, "title")[0]);
  if (collection && trimmedText(collection)) {
    const position = refining(collection.getAttribute("id"), "group-position");
    return { series: trimmedText(collection), number: trimmedText(position), title };
  }
  const named = (name) => metas.find((meta) => meta.getAttribute("name") === name);
  return {
    series: named("calibre:series")?.getAttribute("content")?.trim() || "",
    number: named("calibre:series_index")?.getAttribute("content")?.trim() || "",
    title,
  };
}

async function epubFields(file, entries) {
  const byName = new Map(entries.map((entry) => [entry.name, entry]));
  let opfEntry;
  const container = byName.get("META-INF/container.xml");
  if (container) {
    const rootfile = elements(await xmlDocument(file, container), "rootfile")[0];
    opfEntry = byName.get(rootfile?.getAttribute("full-path") ?? "");
  }
  opfEntry ??= entries.find((entry) => /\.opf$/i.test(entry.name));
  if (!opfEntry) throw new Error("no package document (.opf) in the book");
  return opfFields(await xmlDocument(file, opfEntry));
}

async function comicFields(file, entries) {
  const info = entries.find((entry) => entry.name.toLowerCase() === "comicinfo.xml")
    || entries.find((entry) => /(^|\/)comicinfo\.xml$/i.test(entry.name));
  if (!info) throw new Error("no ComicInfo.xml in the archive");
  const root = (await xmlDocument(file, info)).documentElement;
  const field = (name) => trimmedText([...root.children].find((child) => child.localName === name));
  const volume = field("Volume");
  return {
    series: field("Series"),
    // ComicInfo's Volume is -1 when unknown, which plainNumber does not take.
    number: plainNumber(volume) != null ? volume : field("Number"),
    title: field("Title"),
  };
}

// { fields } from the book, or { fields: {}, problem } saying why nothing could be read.
export async function bookFields(file, extension) {
  if (extension !== "epub" && extension !== "cbz") return { fields: {} };
  try {
    const entries = await zipEntries(file);
    const read = extension === "epub" ? epubFields : comicFields;
    return { fields: await read(file, entries) };
  } catch (error) {
    return { fields: {}, problem: error.message };
  }
}
