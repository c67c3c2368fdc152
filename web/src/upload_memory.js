// Which upload resource on the server holds the part of a file sent so far, so that picking the
// same file again after a reload goes on from there. The server forgets an unfinished upload 24 h
// after its creation, so entries go then too, and only the newest few are kept.

const LIFETIME_MS = 24 * 60 * 60 * 1000;
const MOST_ENTRIES = 50;

// The same file (as far as a browser can tell) sent to the same place.
export function uploadKey(file, target) {
  return JSON.stringify([file.name, file.size, file.lastModified, target]);
}

// load() gives the stored text or null, save(text) stores it (null: removes it); now() in ms.
export class UploadMemory {
  constructor({ load, save, now = Date.now }) {
    this.load = load;
    this.save = save;
    this.now = now;
  }

  // The entries still alive; anything unreadable counts as none.
  entries() {
    let stored;
    try {
      stored = JSON.parse(this.load() ?? "{}");
    } catch {
      return {};
    }
    if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return {};
    const now = this.now();
    return Object.fromEntries(Object.entries(stored).filter(([, entry]) =>
      typeof entry?.location === "string" && typeof entry.created === "number"
      && entry.created <= now && now - entry.created < LIFETIME_MS));
  }

  store(entries) {
    const newest = Object.entries(entries).sort(([, a], [, b]) => b.created - a.created).slice(0, MOST_ENTRIES);
    this.save(newest.length > 0 ? JSON.stringify(Object.fromEntries(newest)) : null);
  }

  recall(key) {
    return this.entries()[key]?.location ?? null;
  }

  remember(key, location) {
    this.store({ ...this.entries(), [key]: { location, created: this.now() } });
  }

  forget(key) {
    const entries = this.entries();
    delete entries[key];
    this.store(entries);
  }
}
