// What the "Native Drive" tests share: the web origin, tagged entries, the timers and a settle
// step.
import {driveFileKey, driveFolderKey} from "../../config/page_scripts/native_drive_readings.mjs";

// Dates in these tests are read and shown in this zone.
process.env.TZ = "Asia/Tokyo";

export const webOrigin = "https://pelmora.test";

export const folder = (fields) => ({kind: "folder", key: driveFolderKey(fields), item: fields});
export const file = (fields) => ({kind: "file", key: driveFileKey(fields), item: fields});

// Lets every promise that is ready run (the real setImmediate is never mocked here).
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

// Timers looked up when used, so that mocked timers apply.
export const timers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (id) => clearInterval(id),
};
