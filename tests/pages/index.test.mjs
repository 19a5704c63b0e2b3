// The start page's boot: hand-over to the web application on every platform but macOS.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

import { startPageBoot, startPageBootValues } from "../../config/page_scripts/start_page.mjs";

const builtIn = "https://pelmora.test";

// A window with a location that records how it was changed, and a page API that records calls.
function fakeWindow(globals = {}) {
  const calls = { replace: [], assign: [], href: [], invoke: [] };
  const location = {
    replace: (url) => calls.replace.push(url),
    assign: (url) => calls.assign.push(url),
    set href(url) {
      calls.href.push(url);
    },
  };
  const win = {
    location,
    host_api_global: {
      core: { invoke: (...args) => (calls.invoke.push(args), Promise.resolve()) },
      event: { listen: () => Promise.resolve(() => {}) },
    },
    ...globals,
  };
  return { win, calls };
}

test("boot values and where the page goes", async (t) => {
  const cases = [
    {
      name: "windows goes to the host's web origin",
      globals: { __PELMORA_APP_PLATFORM: "windows", __PELMORA_WEB_ORIGIN: "https://app.pelmora.test" },
      platform: "windows",
      to: "https://app.pelmora.test",
    },
    {
      name: "a missing web origin falls back to the built-in one",
      globals: { __PELMORA_APP_PLATFORM: "windows" },
      platform: "windows",
      to: builtIn,
    },
    {
      name: "an empty web origin falls back too (it would reload this page forever)",
      globals: { __PELMORA_APP_PLATFORM: "linux", __PELMORA_WEB_ORIGIN: "" },
      platform: "linux",
      to: builtIn,
    },
    {
      name: "a missing platform still redirects",
      globals: { __PELMORA_WEB_ORIGIN: "https://app.pelmora.test" },
      platform: "",
      to: "https://app.pelmora.test",
    },
    { name: "no globals at all", globals: {}, platform: "", to: builtIn },
    {
      name: "macos stays on the page",
      globals: { __PELMORA_APP_PLATFORM: "macos", __PELMORA_WEB_ORIGIN: "https://app.pelmora.test" },
      platform: "macos",
      to: null,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { win, calls } = fakeWindow(c.globals);
      assert.equal(startPageBootValues(win, builtIn).platform, c.platform);
      const redirected = startPageBoot(win, builtIn);
      assert.equal(redirected, c.to !== null);
      // A replacement only: going back never returns to the start page.
      assert.deepEqual(calls.replace, c.to === null ? [] : [c.to]);
      assert.deepEqual(calls.assign, []);
      assert.deepEqual(calls.href, []);
      assert.deepEqual(calls.invoke, []);
    });
  }
});

test("the page's inline script boots with the built-in origin", () => {
  // The page as the build sees it: its inline script with the module inlined and the build
  // setting filled in.
  const here = fileURLToPath(new URL(".", import.meta.url));
  const page = readFileSync(`${here}../../dist/index.html`, "utf8");
  const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1);
  const module = readFileSync(`${here}../../config/page_scripts/start_page.mjs`, "utf8").replace(
    /^export /gm,
    "",
  );
  const script = scripts[0]
    .replace(/^[ \t]*\/\/ @inline start_page\.mjs[ \t]*$/m, () => module)
    .replace("@PELMORA_WEB_ORIGIN@", builtIn);
  const { win, calls } = fakeWindow({ __PELMORA_APP_PLATFORM: "windows" });
  vm.runInNewContext(script, { window: win });
  assert.deepEqual(calls.replace, [builtIn]);
});
