// The local pages as the program serves them: the generator's own output in the build folder, with
// the page script modules inlined, the build settings filled in and classic scripts made strict.
import assert from "node:assert/strict";
import {readFileSync} from "node:fs";
import path from "node:path";

// The web origin the build filled in.
export const builtWebOrigin = process.env.PELMORA_WEB_ORIGIN;

export function builtPage(name) {
  const dir = process.env.PELMORA_BUILT_PAGES_DIR;
  assert.ok(dir, "PELMORA_BUILT_PAGES_DIR is not set: run the page tests through ctest");
  return readFileSync(path.join(dir, name), "utf8");
}

// The page's one inline script, exactly as served.
export function builtPageScript(name) {
  const scripts = [...builtPage(name).matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1);
  return scripts[0];
}
