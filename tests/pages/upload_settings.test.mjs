// The upload-settings page (upload-settings.html): its reading of the controls, the settings it
// answers with, and its wiring, run from the page's own inline script against a small fake DOM.
import assert from "node:assert/strict";
import {readFileSync} from "node:fs";
import {test} from "node:test";
import {fileURLToPath} from "node:url";
import vm from "node:vm";

import {buildUploadSettings, fileChipTitle, formatFileSize, pendingFiles, readDeleteDate, readDownloadLimit, settingChipLabels,} from "../../config/page_scripts/upload_settings.mjs";

import {builtPageScript} from "./built_page.mjs";

const source = fileURLToPath(new URL("../../", import.meta.url));
const html = readFileSync(`${source}dist/upload-settings.html`, "utf8");
// Values made inside the page's realm, compared by content.
const plain = (value) => JSON.parse(JSON.stringify(value));

// Runs `fn` with the process's local time zone set to `zone`.
function inZone(zone, fn) {
  const before = process.env.TZ;
  process.env.TZ = zone;
  try {
    return fn();
  } finally {
    if (before === undefined)
      delete process.env.TZ;
    else
      process.env.TZ = before;
  }
}

test("tooltip sizes step by 1024 and round the lower unit", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [1073741823, "1024.0 MB"],
    [1073741824, "1.00 GB"],
    [1610612736, "1.50 GB"],
  ];
  for (const [bytes, text] of cases) assert.equal(formatFileSize(bytes), text, `${bytes}`);
  assert.equal(fileChipTitle({ name: "report.pdf", size: 1536 }), "report.pdf (1.5 KB)");
});

test("the file list payload: entries in order, odd members made harmless, no list ignored", () => {
  assert.deepEqual(
      pendingFiles([
        { name: "a.txt", size: 3 },
        { name: 7, size: -1 },
        { size: "12" },
      ]),
      [
        { name: "a.txt", size: 3 },
        { name: "", size: 0 },
        { name: "", size: 0 },
      ],
  );
  for (const payload of [undefined, null, "[]", { name: "a", size: 1 }]) {
    assert.equal(pendingFiles(payload), null);
  }
});

test("the download limit reads like the browser's integer parser", () => {
  const cases = [
    ["", 0],
    ["0", 0],
    ["1.9", 1],
    ["1e3", 1],
    ["-3", -3],
    ["  +42", 42],
    ["65536", 65536],
    ["abc", 0],
  ];
  for (const [text, value] of cases)
    assert.equal(readDownloadLimit(text), value, JSON.stringify(text));
});

test("a deletion date is the local time written in UTC", async (t) => {
  const cases = [
    { zone: "Asia/Tokyo", text: "2025-01-01T00:00", value: "2024-12-31T15:00:00.000Z" },
    { zone: "America/New_York", text: "2025-07-01T12:30", value: "2025-07-01T16:30:00.000Z" },
    { zone: "UTC", text: "2025-01-01T00:00", value: "2025-01-01T00:00:00.000Z" },
    // The Date constructor would take year 50 for 1950.
    { zone: "UTC", text: "0050-06-01T08:05", value: "0050-06-01T08:05:00.000Z" },
    { zone: "Asia/Tokyo", text: "", value: null },
  ];
  for (const c of cases) {
    await t.test(`${c.text || "empty"} at ${c.zone}`, () => {
      assert.deepEqual(
          inZone(c.zone, () => readDeleteDate(c.text)),
          { ok: true, value: c.value },
      );
    });
  }
});

test("a deletion date that names no instant does not convert", () => {
  const texts = [
    "garbage",
    "2025-02-30T10:00",
    "2025-13-01T10:00",
    "2025-01-01T24:00",
    "2025-01-01",
    "0000-01-01T00:00",
    // Past the last instant a Date can hold.
    "275760-09-14T00:00",
  ];
  for (const text of texts) {
    assert.deepEqual(
        inZone("Asia/Tokyo", () => readDeleteDate(text)),
        { ok: false },
        text,
    );
  }
  // The last date the field takes converts east of UTC only.
  assert.deepEqual(inZone("Asia/Tokyo", () => readDeleteDate("275760-09-13T00:00")), {
    ok: true,
    value: "+275760-09-12T15:00:00.000Z",
  });
  assert.deepEqual(inZone("America/New_York", () => readDeleteDate("275760-09-13T00:00")), {
    ok: false,
  });
});

const blankForm = {
  password: "",
  isEncrypt: false,
  zipEnable: false,
  zipFileName: "archive",
  downloadLimit: "0",
  fileName: "",
  deleteDate: "",
};

test("the settings object: seven keys in order, trims and defaults", async (t) => {
  const cases = [
    {
      name: "initial values",
      form: {},
      json:
          '{"password":"","is_encrypt":false,"download_limit_count":0,"delete_date":null,"zip_enable":false,"zip_file_name":"archive","file_name":null}',
    },
    {
      name: "password as typed, rename and archive trimmed, date passed on",
      form:
          { password: " pw ", downloadLimit: "3", zipFileName: "  photos ", fileName: " report " },
      date: "2024-12-31T15:00:00.000Z",
      json:
          '{"password":" pw ","is_encrypt":false,"download_limit_count":3,"delete_date":"2024-12-31T15:00:00.000Z","zip_enable":false,"zip_file_name":"photos","file_name":"report"}',
    },
    {
      name: "a blank archive name is archive, a blank rename is null",
      form: { zipEnable: true, zipFileName: " \t", fileName: "   " },
      json:
          '{"password":"","is_encrypt":false,"download_limit_count":0,"delete_date":null,"zip_enable":true,"zip_file_name":"archive","file_name":null}',
    },
    {
      name: "encryption on carries no password",
      form: { isEncrypt: true, password: "left over" },
      json:
          '{"password":"","is_encrypt":true,"download_limit_count":0,"delete_date":null,"zip_enable":false,"zip_file_name":"archive","file_name":null}',
    },
    {
      name: "the rename goes along while ZIP is on",
      form: { zipEnable: true, fileName: "renamed", downloadLimit: "-1" },
      json:
          '{"password":"","is_encrypt":false,"download_limit_count":-1,"delete_date":null,"zip_enable":true,"zip_file_name":"archive","file_name":"renamed"}',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const settings = buildUploadSettings({...blankForm, ...c.form }, c.date ?? null);
      assert.equal(JSON.stringify(settings), c.json);
    });
  }
});

test("the setting chips, in their order, each only when its condition holds", async (t) => {
  const cases = [
    { name: "initial values", form: {}, labels: [] },
    { name: "a blank password shows no chip", form: { password: " " }, labels: [] },
    {
      name: "all of them, ZIP off",
      form: {
        password: "pw",
        isEncrypt: true,
        downloadLimit: "2",
        fileName: "x",
        deleteDate: "2025-01-01T00:00"
      },
      labels: ["パスワード", "暗号化", "DL回数制限", "名前変更", "自動削除"],
    },
    {
      name: "ZIP on hides the rename chip",
      form: { zipEnable: true, fileName: "x", downloadLimit: "1e3" },
      labels: ["DL回数制限", "ZIP"],
    },
    { name: "a negative limit is no limit chip", form: { downloadLimit: "-3" }, labels: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.deepEqual(settingChipLabels({...blankForm, ...c.form }), c.labels);
    });
  }
});

test("the page holds every control with its text, in order", () => {
  assert.match(html, /^<!DOCTYPE html>\n<html lang="ja">/);
  assert.match(html, /<meta charset="utf-8">/);
  assert.match(html, /<title>アップロード設定<\/title>/);
  assert.equal(html.match(/<style\b[^>]*>/g).join(), '<style nonce="__PELMORA_STYLE_NONCE__">');
  assert.deepEqual(html.match(/<script\b[^>]*>/g), ["<script>"]);
  const body = html.slice(html.indexOf("<body>"));
  const ids = [...body.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
  const wanted = [
    "file-count",
    "file-list",
    "options-toggle",
    "options-chips",
    "options-chevron",
    "options-panel",
    "is-encrypt",
    "zip-enable",
    "zip-name-field",
    "zip-file-name",
    "password",
    "download-limit",
    "rename-field",
    "file-name",
    "delete-date",
    "btn-cancel",
    "btn-upload",
  ];
  assert.deepEqual(
      ids.filter((id) => wanted.includes(id)),
      wanted,
  );
  const texts = [
    ">アップロード設定<",
    ">⚙<",
    ">詳細オプション<",
    ">⌄<",
    ">暗号化<",
    ">ZIP にまとめる<",
    ">.zip<",
    ">パスワード<",
    ">パスワードと暗号化は排他<",
    ">ダウンロード回数制限<",
    ">0 = 無制限<",
    ">ファイル名変更<",
    ">自動削除日時<",
    ">未設定 = 削除しない<",
    ">「設定」タブからデフォルトの変更ができます<",
    ">キャンセル<",
    ">アップロード<",
  ];
  let at = 0;
  for (const text of texts) {
    const found = body.indexOf(text, at);
    assert.ok(found >= 0, `${text} after position ${at}`);
    at = found + text.length;
  }
});

// --- The page's own script against a fake DOM built from the page's elements that carry an id.

class FakeElement {
  constructor(document, tag, attributes = {}, text = "") {
    this.document = document;
    this.tagName = tag.toUpperCase();
    this.attributes = new Map(Object.entries(attributes));
    this.hidden = "hidden" in attributes;
    this.disabled = "disabled" in attributes;
    this.checked = "checked" in attributes;
    this.type = attributes.type ?? "";
    this.value = attributes.value ?? "";
    this.placeholder = attributes.placeholder ?? "";
    this.classes = new Set((attributes.class ?? "").split(" ").filter(Boolean));
    this.title = "";
    this.children = [];
    this.text = text;
    this.validity = { badInput: false };
    this.listeners = {};
  }
  get className() {
    return [...this.classes].join(" ");
  }
  set className(value) {
    this.classes = new Set(String(value).split(" ").filter(Boolean));
  }
  get classList() {
    const classes = this.classes;
    return {
      add: (name) => classes.add(name),
      remove: (name) => classes.delete(name),
      contains: (name) => classes.has(name),
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name), on),
    };
  }
  get textContent() {
    return this.children.length ? this.children.map((c) => c.textContent).join("") : this.text;
  }
  set textContent(value) {
    this.children = [];
    this.text = String(value);
  }
  set innerHTML(_) {
    throw new Error("the page must not write markup");
  }
  appendChild(child) {
    this.children.push(child);
    return child;
  }
  replaceChildren(...children) {
    this.text = "";
    this.children = children;
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  focus() {
    this.document.activeElement = this;
  }
  dispatch(type) {
    for (const fn of this.listeners[type] ?? []) fn({ type, target: this });
  }
}

function fakeDocument() {
  const document = { activeElement: null };
  const elements = new Map();
  for (const m of html.matchAll(/<([a-z]+)(\s[^>]*\bid="[^"]+"[^>]*)>([^<]*)/g)) {
    const attributes = {};
    for (const a of m[2].matchAll(/([a-z-]+)(?:="([^"]*)")?/g)) attributes[a[1]] = a[2] ?? "";
    elements.set(attributes.id, new FakeElement(document, m[1], attributes, m[3].trim()));
  }
  document.getElementById = (id) => elements.get(id) ?? null;
  document.createElement = (tag) => new FakeElement(document, tag);
  return document;
}

// The page's one inline script as the program serves it.
function pageScript() {
  return builtPageScript("upload-settings.html");
}

function openPage({ host = true } = {}) {
  const document = fakeDocument();
  const listeners = [];
  const emitted = [];
  const window = {};
  if (host) {
    window.host_api_global = {
      event: {
        listen: (name, handler) => (listeners.push({ name, handler }), Promise.resolve(() => {})),
        emit: (...args) => (emitted.push(plain(args)), Promise.resolve()),
      },
    };
  }
  vm.runInNewContext(pageScript(), { window, document });
  const $ = (id) => document.getElementById(id);
  const user = {
    click(id) {
      if (!$(id).disabled) $(id).dispatch("click");
    },
    type(id, value) {
      if ($(id).disabled) return;
      $(id).value = value;
      $(id).dispatch("input");
    },
    flip(id) {
      if ($(id).disabled) return;
      $(id).checked = !$(id).checked;
      $(id).dispatch("input");
      $(id).dispatch("change");
    },
  };
  const deliver = (payload) => {
    for (const l of listeners.filter((l) => l.name === "pending-upload-info")) {
      l.handler({ event: "pending-upload-info", id: 1, payload });
    }
  };
  const settingChips = () => $("options-chips").children.map((c) => c.textContent);
  return { document, $, user, deliver, listeners, emitted, settingChips };
}

const initialSettings = {
  password: "",
  is_encrypt: false,
  download_limit_count: 0,
  delete_date: null,
  zip_enable: false,
  zip_file_name: "archive",
  file_name: null,
};

test("page: before the file list, with the initial values, both buttons answer", () => {
  const page = openPage();
  const { $ } = page;
  assert.deepEqual(
      page.listeners.map((l) => l.name),
      ["pending-upload-info"],
  );
  assert.equal($("file-count").textContent, "");
  assert.equal($("file-list").children.length, 0);
  assert.equal($("options-panel").hidden, true);
  assert.equal($("options-toggle").getAttribute("aria-expanded"), "false");
  assert.equal($("options-chevron").textContent, "⌄");
  assert.equal($("zip-name-field").hidden, true);
  assert.equal($("rename-field").hidden, false);
  assert.deepEqual(page.settingChips(), []);
  assert.equal($("zip-file-name").value, "archive");
  assert.equal($("zip-file-name").placeholder, "archive");
  // A plain text field: the password is meant for other people and has no confirm field.
  assert.equal($("password").type, "text");
  assert.equal($("download-limit").type, "number");
  assert.equal($("download-limit").value, "0");
  assert.deepEqual(
      [$("download-limit").getAttribute("min"), $("download-limit").getAttribute("max")],
      ["0", "65535"],
  );
  assert.equal($("file-name").placeholder, "変更しない場合は空");
  assert.equal($("delete-date").type, "datetime-local");
  assert.equal($("delete-date").placeholder, "削除日時を選択");

  page.user.click("btn-cancel");
  assert.deepEqual(page.emitted, [["upload-cancelled"]]);
  assert.equal($("btn-cancel").disabled, false);
  assert.equal($("btn-upload").disabled, false);
  // The cancellation came first, so the flow ignores this one; the page still sends it.
  page.user.click("btn-upload");
  assert.deepEqual(page.emitted[1], ["upload-confirmed", initialSettings]);
  assert.equal($("btn-cancel").disabled, true);
  assert.equal($("btn-upload").disabled, true);
  page.user.click("btn-upload");
  page.user.click("btn-cancel");
  assert.equal(page.emitted.length, 2);
});

test("page: the file list shows one chip per file, names as text", () => {
  const page = openPage();
  const { $ } = page;
  page.deliver([
    { name: "report.pdf", size: 1536 },
    { name: "<img src=x onerror=alert(1)>.txt", size: 1073741824 },
  ]);
  assert.equal($("file-count").textContent, "2 件のファイルを選択中");
  assert.deepEqual(
      $("file-list").children.map((c) => [c.textContent, c.title, c.className]),
      [
        ["report.pdf", "report.pdf (1.5 KB)", "file-chip"],
        [
          "<img src=x onerror=alert(1)>.txt", "<img src=x onerror=alert(1)>.txt (1.00 GB)",
          "file-chip"
        ],
      ],
  );
  page.deliver([{ name: "only.txt", size: 1023 }]);
  assert.equal($("file-count").textContent, "1 件のファイルを選択中");
  assert.deepEqual(
      $("file-list").children.map((c) => c.title),
      ["only.txt (1023 B)"],
  );
});

test("page: the options button opens and closes the panel", () => {
  const page = openPage();
  const { $ } = page;
  page.user.click("options-toggle");
  assert.equal($("options-panel").hidden, false);
  assert.equal($("options-toggle").getAttribute("aria-expanded"), "true");
  assert.equal($("options-chevron").textContent, "⌃");
  page.user.click("options-toggle");
  assert.equal($("options-panel").hidden, true);
  assert.equal($("options-toggle").getAttribute("aria-expanded"), "false");
  assert.equal($("options-chevron").textContent, "⌄");
});

test("page: password and encryption exclude each other", () => {
  const page = openPage();
  const { $, user } = page;
  user.type("password", " ");
  assert.equal($("is-encrypt").checked, false);
  assert.equal($("is-encrypt").disabled, true);
  assert.deepEqual(page.settingChips(), []);
  user.type("password", " pw");
  assert.deepEqual(page.settingChips(), ["パスワード"]);
  user.type("password", "");
  assert.equal($("is-encrypt").disabled, false);
  assert.equal($("is-encrypt").checked, false);

  user.type("password", "secret");
  user.type("password", "");
  user.flip("is-encrypt");
  assert.equal($("password").disabled, true);
  assert.equal($("password").value, "");
  assert.deepEqual(page.settingChips(), ["暗号化"]);
  user.click("btn-upload");
  assert.deepEqual(page.emitted, [["upload-confirmed", {...initialSettings, is_encrypt: true }]]);

  const other = openPage();
  other.user.flip("is-encrypt");
  other.user.flip("is-encrypt");
  assert.equal(other.$("password").disabled, false);
  other.user.type("password", " ");
  other.user.click("btn-upload");
  assert.deepEqual(other.emitted, [["upload-confirmed", {...initialSettings, password: " " }]]);
});

test("page: the ZIP switch swaps the archive name for the rename, which still goes along", () => {
  const page = openPage();
  const { $, user } = page;
  user.type("file-name", " renamed ");
  assert.deepEqual(page.settingChips(), ["名前変更"]);
  user.flip("zip-enable");
  assert.equal($("zip-name-field").hidden, false);
  assert.equal($("rename-field").hidden, true);
  assert.deepEqual(page.settingChips(), ["ZIP"]);
  user.type("zip-file-name", "  ");
  user.type("download-limit", "1e3");
  assert.deepEqual(page.settingChips(), ["DL回数制限", "ZIP"]);
  user.click("btn-upload");
  assert.deepEqual(page.emitted, [
    [
      "upload-confirmed",
      {...initialSettings, download_limit_count: 1, zip_enable: true, file_name: "renamed" },
    ],
  ]);
});

test("page: the deletion date goes out in UTC", () => {
  inZone("Asia/Tokyo", () => {
    const page = openPage();
    page.user.type("delete-date", "2025-01-01T00:00");
    assert.deepEqual(page.settingChips(), ["自動削除"]);
    page.user.click("btn-upload");
    assert.deepEqual(page.emitted, [
      ["upload-confirmed", {...initialSettings, delete_date: "2024-12-31T15:00:00.000Z" }],
    ]);
  });
});

test(
    "page: a date that does not convert keeps the dialog open and points at the field",
    async (t) => {
      const cases = [
        // The field's own upper end, which lies past the last instant a Date holds west of UTC.
        {
          name: "the field's last date, west of UTC",
          value: "275760-09-13T00:00",
          badInput: false
        },
        { name: "a half-typed date (the field reads empty)", value: "", badInput: true },
      ];
      for (const c of cases) {
        await t.test(
            c.name, () => inZone("America/New_York", () => {
                      const page = openPage();
                      const { $, user, document } = page;
                      const date = $("delete-date");
                      date.validity.badInput = c.badInput;
                      user.type("delete-date", c.value);
                      user.click("btn-upload");
                      assert.deepEqual(page.emitted, []);
                      assert.equal($("btn-upload").disabled, false);
                      assert.equal($("btn-cancel").disabled, false);
                      assert.equal(document.activeElement, date);
                      assert.equal(date.classList.contains("invalid"), true);
                      assert.equal(date.getAttribute("aria-invalid"), "true");
                      // The field lives in the options panel: it is opened so the mark can be seen.
                      assert.equal($("options-panel").hidden, false);

                      date.validity.badInput = false;
                      user.type("delete-date", "");
                      assert.equal(date.classList.contains("invalid"), false);
                      assert.equal(date.getAttribute("aria-invalid"), null);
                      user.click("btn-upload");
                      assert.deepEqual(page.emitted, [["upload-confirmed", initialSettings]]);
                    }));
      }
    });

test("page: without the host's API the page still works its controls", () => {
  const page = openPage({ host: false });
  page.user.click("options-toggle");
  assert.equal(page.$("options-panel").hidden, false);
  assert.doesNotThrow(() => page.user.click("btn-upload"));
});
