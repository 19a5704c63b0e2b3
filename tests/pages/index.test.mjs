// The start page's boot: hand-over to the web application on every platform but macOS, where the
// page starts its own file browser instead.
import assert from "node:assert/strict";
import {readFileSync} from "node:fs";
import {test} from "node:test";
import {fileURLToPath} from "node:url";
import vm from "node:vm";

import {startPageBoot, startPageBootValues} from "../../config/page_scripts/start_page.mjs";

import {builtPageScript, builtWebOrigin} from "./built_page.mjs";
import {documentFromPage} from "./fake_dom.mjs";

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
      globals:
          { __PELMORA_APP_PLATFORM: "windows", __PELMORA_WEB_ORIGIN: "https://app.pelmora.test" },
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
      globals:
          { __PELMORA_APP_PLATFORM: "macos", __PELMORA_WEB_ORIGIN: "https://app.pelmora.test" },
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

// The page's markup, and its one inline script as the program serves it.
function builtScript() {
  const page =
      readFileSync(fileURLToPath(new URL("../../dist/index.html", import.meta.url)), "utf8");
  return { page, script: builtPageScript("index.html") };
}

// A window for the built script: the page's own elements, and event subscriptions recorded.
function pageWindow(globals) {
  const { page, script } = builtScript();
  const { win, calls } = fakeWindow(globals);
  calls.listen = [];
  win.host_api_global.event.listen = (name) => (calls.listen.push(name), Promise.resolve(() => {}));
  win.document = documentFromPage(page);
  win.setTimeout = setTimeout;
  win.clearTimeout = clearTimeout;
  vm.runInNewContext(script, { window: win });
  return { win, calls };
}

test("the page's inline script hands over at once on every platform but macOS", async () => {
  const { win, calls } = pageWindow({ __PELMORA_APP_PLATFORM: "windows" });
  assert.deepEqual(calls.replace, [builtWebOrigin]);
  await new Promise((resolve) => setImmediate(resolve));
  // The browser never started: no command, no subscription, no global, both screens hidden.
  assert.deepEqual(calls.invoke, []);
  assert.deepEqual(calls.listen, []);
  assert.equal("PelmoraNativeActions" in win, false);
  assert.equal(win.document.getElementById("nd-login").hidden, true);
  assert.equal(win.document.getElementById("nd-browser").hidden, true);
});

test("on macOS the page starts the browser instead", async () => {
  const { win, calls } = pageWindow({ __PELMORA_APP_PLATFORM: "macos" });
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(calls.replace, []);
  assert.deepEqual(
      Object.entries(win.PelmoraNativeActions).map(([name, action]) => [name, typeof action]),
      [
        ["upload", "function"],
        ["createFolder", "function"],
        ["refresh", "function"],
        ["focusSearch", "function"],
        ["deleteSelected", "function"],
        ["openSelected", "function"],
      ],
  );
  assert.deepEqual(calls.listen, ["native-refresh", "native-upload-complete"]);
  assert.deepEqual(calls.invoke, [["native_auth_status", undefined]]);
  // The fake answers nothing: the check counts the user as signed out.
  assert.equal(win.document.getElementById("nd-login").hidden, false);
  assert.equal(
      win.document.getElementById("nd-login-status").textContent,
      "ログインして Pelmora を開始してください。",
  );
});
