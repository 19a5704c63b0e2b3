// The start page's "Native Drive" browser, its DOM view over the page's own markup and its start.
import assert from "node:assert/strict";
import {readFileSync} from "node:fs";
import {test} from "node:test";
import {fileURLToPath} from "node:url";

import {createNativeDrive} from "../../config/page_scripts/native_drive_logic.mjs";
import {driveNoInvokeText} from "../../config/page_scripts/native_drive_readings.mjs";
import {driveDomView, startNativeDrive} from "../../config/page_scripts/native_drive_view.mjs";

import {documentFromPage} from "./fake_dom.mjs";
import {fakeInvoke} from "./fake_invoke.mjs";
import {settle, timers, webOrigin} from "./native_drive_fixtures.mjs";

const page = readFileSync(fileURLToPath(new URL("../../dist/index.html", import.meta.url)), "utf8");

function domDrive(t, answers) {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const doc = documentFromPage(page);
  const win = { document: doc, prompt: () => null, confirm: () => true };
  const view = driveDomView(doc, win, timers);
  const shell = fakeInvoke(answers);
  const drive = createNativeDrive({ invoke: shell.invoke, ui: view, timers, webOrigin });
  view.attach(drive, webOrigin);
  return { doc, view, drive, shell, byId: (id) => doc.getElementById(id) };
}

test("the view draws names and errors as text and indents the tree by class", async (t) => {
  const evil = '<img src=x onerror="alert(1)">';
  const tree = [{ uid: "r", name: evil, children: [{ uid: "c", name: "child", children: [] }] }];
  const { byId, drive, shell } = domDrive(t, {
    native_auth_status: { authenticated: true, email: "<b>me</b>@pelmora.test" },
    native_get_browser_state: {
      folder_tree: tree,
      folders: tree,
      files: [{ external_id: "x", name: evil, file_size: 10 }],
    },
  });
  await drive.checkSignIn(false);
  assert.equal(byId("nd-browser").hidden, false);
  assert.equal(byId("nd-login").hidden, true);
  assert.equal(byId("nd-launch").hidden, true);
  assert.equal(byId("nd-account").textContent, "<b>me</b>@pelmora.test");
  assert.equal(byId("nd-account").title, "<b>me</b>@pelmora.test");
  assert.equal(byId("nd-sync-label").textContent, "オンライン");
  assert.equal(byId("nd-sync-text").textContent, "同期情報はまだありません。");

  const rows = byId("nd-rows").children;
  assert.equal(rows.length, 2);
  assert.deepEqual(
      rows.map((row) => row.children.slice(0, 4).map((cell) => cell.textContent)),
      [
        [`📁${evil}`, "—", "—", "フォルダ"],
        [`📄${evil}`, "—", "10 B", "ファイル"],
      ],
  );
  // The file row's share button, for the link built from its external id.
  const fileButtons = rows[1].children[4].children;
  assert.deepEqual(fileButtons.map((b) => [b.textContent, b.title]), [
    ["↓", "ダウンロード"],
    ["↗", "共有リンクを開く"],
  ]);
  assert.deepEqual(rows.map((row) => row.tabIndex), [0, -1]);

  const treeItems = () =>
      byId("nd-tree").children.map((item) => [item.textContent, item.className]);
  assert.deepEqual(treeItems(), [
    ["☁️Pelmora", "nd-tree-item depth-1 active"],
    [`▶📁${evil}`, "nd-tree-item depth-1"],
  ]);
  byId("nd-tree").children[1].click({ altKey: true });
  assert.deepEqual(treeItems()[2], ["📁child", "nd-tree-item depth-2"]);

  // Selecting a row moves the Tab stop and the selection line.
  rows[1].click();
  const selectedRows = byId("nd-rows").children;
  assert.deepEqual(selectedRows.map((row) => row.tabIndex), [-1, 0]);
  assert.equal(byId("nd-selection").textContent, `${evil} — 10 B`);

  shell.answers.native_get_browser_state = () => {
    throw "<i>store</i> failed";
  };
  await drive.refresh();
  assert.equal(byId("nd-banner").hidden, false);
  assert.equal(byId("nd-banner-text").textContent, "<i>store</i> failed");
  byId("nd-banner-close").click();
  assert.equal(byId("nd-banner").hidden, true);
});

test("the view's list states: placeholder rows, empty states and the upload button", async (t) => {
  let answer = { folders: [], files: [] };
  let answerNow;
  const held = new Promise((resolve) => (answerNow = resolve));
  const { byId, drive, doc } = domDrive(t, {
    native_auth_status: { authenticated: true },
    native_get_browser_state: () => held.then(() => answer),
  });
  const loading = drive.checkSignIn(false);
  await settle();
  assert.equal(byId("nd-summary").textContent, "読み込み中…");
  assert.equal(byId("nd-rows").children.length, 7);
  assert.equal(byId("nd-refresh").disabled, true);
  answerNow();
  await loading;
  assert.equal(byId("nd-table").hidden, true);
  assert.equal(byId("nd-empty").hidden, false);
  assert.equal(byId("nd-empty-title").textContent, "このフォルダは空です");
  assert.equal(byId("nd-empty-upload").hidden, false);
  assert.equal(byId("nd-upload").disabled, false);

  answer = { folders: [], files: [], current_folder: { permission: "view" } };
  await drive.openFolder({ uid: "f", name: "Read only" });
  assert.equal(byId("nd-title").textContent, "名称未設定");
  assert.equal(byId("nd-crumb").textContent, "Pelmora ›");
  assert.equal(byId("nd-empty-upload").hidden, true);
  assert.equal(byId("nd-upload").disabled, true);
  assert.equal(byId("nd-new-folder").disabled, true);

  const search = byId("nd-search");
  search.value = "  <q>  ";
  search.dispatch("input");
  t.mock.timers.tick(240);
  await settle();
  assert.equal(
      byId("nd-empty-text").textContent,
      "「<q>」に一致するファイルやフォルダは見つかりませんでした。");

  // ⌘F from anywhere focuses and selects the search field.
  const event = doc.keyDown("f", { metaKey: true });
  assert.equal(event.defaultPrevented, true);
  assert.equal(doc.activeElement, search);
  assert.equal(search.selectedAll, true);
});

test("toasts stack and leave after a while", async (t) => {
  const { byId, view } = domDrive(t, {});
  view.toast("<b>first</b>", "success");
  t.mock.timers.tick(1000);
  view.toast("second", "error");
  const toasts = () =>
      byId("nd-toasts").children.map((toast) => [toast.textContent, toast.className]);
  assert.deepEqual(toasts(), [
    ["<b>first</b>", "nd-toast success"],
    ["second", "nd-toast error"],
  ]);
  t.mock.timers.tick(2600);
  assert.deepEqual(toasts()[0], ["<b>first</b>", "nd-toast success leaving"]);
  t.mock.timers.tick(180);
  assert.deepEqual(toasts(), [["second", "nd-toast error"]]);
  // A timer set while the clock runs fires on a later tick of the mocked clock.
  t.mock.timers.tick(820);
  t.mock.timers.tick(180);
  assert.deepEqual(toasts(), []);
});

test("start: the menu's actions, the host events and the first check", async (t) => {
  const build = (api) => {
    const doc = documentFromPage(page);
    const win = { document: doc, host_api_global: api, prompt: () => null, confirm: () => true };
    return { win, doc, drive: startNativeDrive(win, webOrigin, { timers }) };
  };
  await t.test("without the invoke function every call fails with the fixed text", async () => {
    const { win, doc, drive } = build(undefined);
    await settle();
    assert.equal(typeof win.PelmoraNativeActions.upload, "function");
    assert.equal(drive.state.screen, "login");
    assert.equal(doc.getElementById("nd-login-status").textContent, driveNoInvokeText);
    assert.deepEqual(doc.getElementById("nd-toasts").children, []);
  });
  await t.test("subscribes both events; a failed subscription is told", async () => {
    const listened = [];
    const shell = fakeInvoke({ native_auth_status: { authenticated: false } });
    const api = {
      core: { invoke: shell.invoke },
      event: {
        listen: async (name, handler) => {
          listened.push([name, handler]);
          if (name === "native-upload-complete")
            throw "Command plugin:event|listen not allowed by ACL";
          return () => {};
        },
      },
    };
    const { doc, drive } = build(api);
    await settle();
    assert.deepEqual(listened.map(([name]) => name), ["native-refresh", "native-upload-complete"]);
    assert.deepEqual(
        doc.getElementById("nd-toasts").children.map((toast) => toast.textContent),
        ["ネイティブイベントの監視に失敗しました: Command plugin:event|listen not allowed by ACL"],
    );
    assert.equal(drive.state.loginStatus.text, "ログインして Pelmora を開始してください。");
    // The refresh event of a signed-out page runs the check as asked.
    listened[0][1]({ event: "native-refresh", payload: null });
    await settle();
    assert.equal(shell.called("native_auth_status").length, 2);
    assert.equal(
        doc.getElementById("nd-login-status").textContent,
        "まだログインが完了していません。認証後、もう一度確認してください。",
    );
    doc.getElementById("nd-login-button").click();
    await settle();
    assert.deepEqual(shell.called("native_login"), [["native_login"]]);
    assert.equal(
        doc.getElementById("nd-login-status").textContent, "Command native_login not found");
    assert.equal(doc.getElementById("nd-login-status").classList.contains("error"), true);
  });
});
