// The lock page of the mobile edition (auth.html): its command sequences and its wiring.
import assert from "node:assert/strict";
import {test} from "node:test";
import vm from "node:vm";

import {hostInvoke} from "../../config/page_scripts/lock_common.mjs";
import {lockPageFinishSetup, lockPageStart, lockPageUnlock,} from "../../config/page_scripts/lock_page.mjs";

import {builtPageScript} from "./built_page.mjs";
import {fakeInvoke} from "./fake_invoke.mjs";

test("which screen the page opens on", async (t) => {
  const cases = [
    {
      name: "lock off: setup",
      answers: { biometric_get_setting: false },
      screen: "setup",
      calls: 1
    },
    {
      name: "lock on and available: locked",
      answers:
          { biometric_get_setting: { enabled: true }, biometric_check_status: { available: true } },
      screen: "locked",
      calls: 2,
    },
    {
      name: "lock on, no biometrics: unavailable",
      answers: { biometric_get_setting: true, biometric_check_status: false },
      screen: "unavailable",
      calls: 2,
    },
    {
      name: "a truthy but non-true setting is not on",
      answers: { biometric_get_setting: { enabled: "yes" } },
      screen: "setup",
      calls: 1,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { invoke, calls } = fakeInvoke(c.answers);
      assert.equal(await lockPageStart(invoke), c.screen);
      assert.equal(calls.length, c.calls);
    });
  }
});

test("setup stores the choice before marking the setup done", async () => {
  for (const enable of [true, false]) {
    const { invoke, calls } =
        fakeInvoke({ biometric_set_setting: null, mark_setup_completed: null });
    await lockPageFinishSetup(invoke, enable);
    assert.deepEqual(
        calls, [["biometric_set_setting", { enabled: enable }], ["mark_setup_completed"]]);
  }
  const failing = fakeInvoke({ mark_setup_completed: null });
  await assert.rejects(lockPageFinishSetup(failing.invoke, true));
  assert.deepEqual(failing.calls, [["biometric_set_setting", { enabled: true }]]);
});

test("unlocking tells the host only after a passed check", async (t) => {
  const cases = [
    { name: "passed", answer: null, result: { unlocked: true, error: null }, told: true },
    {
      name: "answered false",
      answer: false,
      result: { unlocked: false, error: null },
      told: false
    },
    {
      name: "answered success false",
      answer: { success: false },
      result: { unlocked: false, error: null },
      told: false,
    },
    {
      name: "rejected",
      answer: () => {
        throw new Error("user cancelled");
      },
      result: { unlocked: false, error: "user cancelled" },
      told: false,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { invoke, calls } =
          fakeInvoke({ biometric_authenticate: c.answer, biometric_auth_success: null });
      assert.deepEqual(await lockPageUnlock(invoke, "why"), c.result);
      assert.deepEqual(calls[0], ["biometric_authenticate", { reason: "why" }]);
      assert.equal(calls.some(([command]) => command === "biometric_auth_success"), c.told);
    });
  }
});

test("the host's invoke is found only where the page API exists", () => {
  assert.equal(hostInvoke({}), null);
  assert.equal(hostInvoke({ host_api_global: { core: {} } }), null);
  const core = {
    invoke() {
      return this;
    }
  };
  assert.equal(hostInvoke({ host_api_global: { core } })(), core);
});

// --- the page itself, its one inline script run against a small fake document ---

function fakeDocument() {
  const elements = new Map();
  const element = (id) => ({
    id,
    hidden: false,
    disabled: false,
    textContent: "",
    listeners: {},
    addEventListener(type, fn) {
      this.listeners[type] = fn;
    },
    fire(type) {
      this.listeners[type]?.();
    },
  });
  return {
    getElementById(id) {
      if (!elements.has(id)) elements.set(id, element(id));
      return elements.get(id);
    },
  };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
};

function runPage(answers) {
  const document = fakeDocument();
  const fake = answers ? fakeInvoke(answers) : { invoke: undefined, calls: [] };
  const window = answers ? { host_api_global: { core: { invoke: fake.invoke } } } : {};
  vm.runInNewContext(builtPageScript("auth.html"), { window, document });
  const shown = () => ["loading", "setup", "locked", "unavailable", "done"].filter(
      (id) => !document.getElementById(id).hidden);
  return { document, calls: fake.calls, shown, error: () => document.getElementById("error") };
}

test("auth.html: without the host it says so", () => {
  const page = runPage(null);
  assert.deepEqual(page.shown(), ["unavailable"]);
  assert.equal(page.error().hidden, false);
  assert.equal(page.error().textContent, "アプリに接続できません。");
});

test("auth.html: a command the host does not know shows its rejection", async () => {
  const page = runPage({});
  await settle();
  assert.equal(page.error().hidden, false);
  assert.equal(page.error().textContent, "Command biometric_get_setting not found");
});

test("auth.html: first run, enable the lock, then unlock", async () => {
  let enabled = false;
  const page = runPage({
    biometric_get_setting: () => enabled,
    biometric_set_setting: ({ enabled: on }) => {
      enabled = on;
    },
    mark_setup_completed: null,
    biometric_check_status: { available: true },
    biometric_authenticate: null,
    biometric_auth_success: null,
  });
  await settle();
  assert.deepEqual(page.shown(), ["setup"]);
  page.document.getElementById("setup-enable").fire("click");
  await settle();
  assert.deepEqual(page.shown(), ["locked"]);
  page.document.getElementById("unlock").fire("click");
  await settle();
  assert.deepEqual(page.shown(), ["done"]);
  assert.deepEqual(
      page.calls.map(([command]) => command),
      [
        "biometric_get_setting",
        "biometric_set_setting",
        "mark_setup_completed",
        "biometric_authenticate",
        "biometric_auth_success",
      ],
  );
  assert.equal(page.error().hidden, true);
});

test("auth.html: a refused check stays locked with a message", async () => {
  const page = runPage({
    biometric_get_setting: true,
    biometric_check_status: true,
    biometric_authenticate: false,
  });
  await settle();
  page.document.getElementById("unlock").fire("click");
  await settle();
  assert.deepEqual(page.shown(), ["locked"]);
  assert.equal(page.error().hidden, false);
  assert.equal(page.document.getElementById("unlock").disabled, false);
});
