// How far a transfer has come, in words: percent, speed over the last few seconds, time left.

const WINDOW_MS = 3000;

export function byteSize(bytes) {
  const units = ["B", "kB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

export function duration(seconds) {
  const s = Math.max(0, Math.ceil(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

// Speed from the bytes sent within the last WINDOW_MS, so a stall shows at once.
export class SpeedMeter {
  constructor() {
    this.samples = [];
  }

  add(timeMs, loaded) {
    this.samples.push({ timeMs, loaded });
    while (this.samples.length > 2 && timeMs - this.samples[1].timeMs >= WINDOW_MS) {
      this.samples.shift();
    }
  }

  // Bytes per second, or null before two samples a moment apart.
  bytesPerSecond() {
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    if (!first || last.timeMs - first.timeMs < 200) return null;
    return ((last.loaded - first.loaded) * 1000) / (last.timeMs - first.timeMs);
  }
}

// "42 % · 3.1 MB/s · 12 s left"; speed and time left once they can be told.
export function progressText(loaded, total, bytesPerSecond) {
  const percent = total > 0 ? Math.floor((loaded * 100) / total) : 100;
  const parts = [`${percent} %`];
  if (bytesPerSecond != null) {
    parts.push(`${byteSize(bytesPerSecond)}/s`);
    if (bytesPerSecond > 0) parts.push(`${duration((total - loaded) / bytesPerSecond)} left`);
  }
  return parts.join(" · ");
}
