// The lock setting page of the mobile edition (settings.html): loading and switching the lock.
import assert from "node:assert/strict";
import {test} from "node:test";
import vm from "node:vm";

import {lockSettingsLoad, lockSettingsSave} from "../../config/page_scripts/lock_settings.mjs";

import {builtPageScript} from "./built_page.mjs";

// A host that keeps the setting; `failSet` makes storing it fail.
function fakeHost({ enabled = false, available = true, failSet = false } = {}) {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push(command);
    switch (command) {
      case "biometric_get_setting":
        return { enabled };
      case "biometric_check_status":
        return { available };
      case "biometric_set_setting":
        if (failSet) throw "Command biometric_set_setting not found";
        enabled = args.enabled;
        return null;
      default:
        throw `Command ${command} not found`;
    }
  };
  return { invoke, calls };
}

test("loading reads the setting and the device's status", async (t) => {
  const cases = [
    { host: { enabled: true, available: true }, view: { enabled: true, available: true } },
    { host: { enabled: false, available: false }, view: { enabled: false, available: false } },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.host), async () => {
      const { invoke, calls } = fakeHost(c.host);
      assert.deepEqual(await lockSettingsLoad(invoke), c.view);
      assert.deepEqual(calls, ["biometric_get_setting", "biometric_check_status"]);
    });
  }
});

test("saving stores the choice and answers what the host kept", async () => {
  const host = fakeHost({ enabled: false });
  assert.equal(await lockSettingsSave(host.invoke, true), true);
  assert.deepEqual(host.calls, ["biometric_set_setting", "biometric_get_setting"]);
  await assert.rejects(lockSettingsSave(fakeHost({ failSet: true }).invoke, true));
});

function runPage(host) {
  const elements = new Map();
  const document = {
    getElementById(id) {
      if (!elements.has(id)) {
        elements.set(id, {
          hidden: false,
          disabled: true,
          checked: false,
          textContent: "",
          listeners: {},
          addEventListener(type, fn) {
            this.listeners[type] = fn;
          },
        });
      }
      return elements.get(id);
    },
  };
  const window = { host_api_global: { core: { invoke: host.invoke } } };
  vm.runInNewContext(builtPageScript("settings.html"), { window, document });
  return {
    toggle: document.getElementById("lock-switch"),
    note: document.getElementById("unavailable"),
    error: document.getElementById("error"),
  };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
};

test("settings.html: the switch shows the setting and stores a change", async () => {
  const host = fakeHost({ enabled: false, available: true });
  const page = runPage(host);
  await settle();
  assert.equal(page.toggle.checked, false);
  assert.equal(page.toggle.disabled, false);
  assert.equal(page.note.hidden, true);
  page.toggle.checked = true;
  page.toggle.listeners.change();
  await settle();
  assert.equal(page.toggle.checked, true);
  assert.equal(page.toggle.disabled, false);
  assert.deepEqual(host.calls.slice(-2), ["biometric_set_setting", "biometric_get_setting"]);
});

test("settings.html: a failed change puts the switch back and shows why", async () => {
  const page = runPage(fakeHost({ enabled: true, failSet: true }));
  await settle();
  page.toggle.checked = false;
  page.toggle.listeners.change();
  await settle();
  assert.equal(page.toggle.checked, true);
  assert.equal(page.error.hidden, false);
  assert.equal(page.error.textContent, "Command biometric_set_setting not found");
});

test("settings.html: without biometrics the switch stays off limits", async () => {
  const page = runPage(fakeHost({ available: false }));
  await settle();
  assert.equal(page.toggle.disabled, true);
  assert.equal(page.note.hidden, false);
});
