import { test } from "node:test";
import assert from "node:assert/strict";
import { SpeedMeter, byteSize, duration, progressText } from "../src/progress.js";

test("sizes, durations and the progress line", () => {
  for (const [bytes, shown] of [[0, "0 B"], [999, "999 B"], [1000, "1.0 kB"], [1536000, "1.5 MB"],
    [123456789, "123 MB"], [5e12, "5.0 TB"], [5e15, "5000 TB"]]) {
    assert.equal(byteSize(bytes), shown, String(bytes));
  }
  for (const [seconds, shown] of [[0, "0 s"], [0.2, "1 s"], [59, "59 s"], [61, "1 min 1 s"],
    [3599, "59 min 59 s"], [3600 * 2 + 60 * 5 + 3, "2 h 5 min"], [-4, "0 s"]]) {
    assert.equal(duration(seconds), shown, String(seconds));
  }
  assert.equal(progressText(0, 1000, null), "0 %");
  assert.equal(progressText(421, 1000, 2e6), "42 % · 2.0 MB/s · 1 s left");
  assert.equal(progressText(5e8, 1e9, 1e6), "50 % · 1.0 MB/s · 8 min 20 s left");
  assert.equal(progressText(10, 1000, 0), "1 % · 0 B/s");
  assert.equal(progressText(0, 0, null), "100 %");
});

test("speed counts only the last few seconds, so a stall shows at once", () => {
  const meter = new SpeedMeter();
  meter.add(0, 0);
  assert.equal(meter.bytesPerSecond(), null);
  meter.add(100, 1000);
  assert.equal(meter.bytesPerSecond(), null, "too soon to tell");
  for (let t = 1000; t <= 10000; t += 1000) meter.add(t, t * 1000);
  assert.equal(meter.bytesPerSecond(), 1e6);
  for (let t = 11000; t <= 14000; t += 1000) meter.add(t, 1e7);
  assert.equal(meter.bytesPerSecond(), 0);
});
