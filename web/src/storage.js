// Choices kept on this device. Storage can be off (private windows, strict settings): then
// nothing is kept and the page works as on a first visit.

const PREFIX = "bookdrop.";

export function recall(key) {
  try {
    return window.localStorage.getItem(PREFIX + key);
  } catch {
    return null;
  }
}

// null forgets the key.
export function keep(key, value) {
  try {
    if (value == null) window.localStorage.removeItem(PREFIX + key);
    else window.localStorage.setItem(PREFIX + key, value);
  } catch {
    // Not kept; the choice still holds for this visit.
  }
}
