// Which upload goes next: a fixed number at a time, in the order the books were added, held
// while the person is asked for the token.

export class UploadQueue {
  // start(item) begins an upload and returns a promise that settles when it has ended.
  constructor(start, limit = 2) {
    this.start = start;
    this.limit = limit;
    this.items = [];
    this.running = new Set();
    this.held = false;
    this.pumpPlanned = false;
  }

  // Items keep the place they were added at, whenever they are (re)queued.
  add(item) {
    if (!this.items.includes(item)) this.items.push(item);
  }

  remove(item) {
    this.items = this.items.filter((other) => other !== item);
  }

  // Marks the item as waiting. What may start starts once the caller's turn is over, so items
  // queued together go in the order they were added.
  queue(item) {
    this.add(item);
    item.waiting = true;
    this.planPump();
  }

  unqueue(item) {
    item.waiting = false;
  }

  hold() {
    this.held = true;
  }

  release() {
    this.held = false;
    this.planPump();
  }

  planPump() {
    if (this.pumpPlanned) return;
    this.pumpPlanned = true;
    queueMicrotask(() => {
      this.pumpPlanned = false;
      this.pump();
    });
  }

  pump() {
    while (!this.held && this.running.size < this.limit) {
      const next = this.items.find((item) => item.waiting);
      if (!next) return;
      next.waiting = false;
      this.running.add(next);
      // A start that throws still frees its place, and says why on the console.
      Promise.resolve()
        .then(() => this.start(next))
        .catch((error) => console.error("bookdrop: an upload stopped on an error:", error))
        .then(() => {
          this.running.delete(next);
          this.pump();
        });
    }
  }
}
