// The start page's "Native Drive" browser, its logic against a fake shell and a recording view.
import assert from "node:assert/strict";
import {test} from "node:test";

import {createNativeDrive} from "../../config/page_scripts/native_drive_logic.mjs";
import {driveItemName} from "../../config/page_scripts/native_drive_readings.mjs";

import {fakeInvoke} from "./fake_invoke.mjs";
import {file, folder, settle, timers, webOrigin} from "./native_drive_fixtures.mjs";

// A view that records what the logic asks of it.
function recordingView() {
  const ui = {
    renders: 0,
    toasts: [],
    prompts: [],
    confirms: [],
    focused: [],
    search: "",
    editable: false,
    promptAnswer: null,
    confirmAnswer: true,
    render: () => (ui.renders += 1),
    toast: (text, kind) => ui.toasts.push([text, kind]),
    prompt: (message) => (ui.prompts.push(message), ui.promptAnswer),
    confirm: (message) => (ui.confirms.push(message), ui.confirmAnswer),
    focusSearch: () => ui.focused.push("search"),
    searchText: () => ui.search,
    clearSearch: () => (ui.search = ""),
    focusRow: (key) => ui.focused.push(key),
    editableFocused: () => ui.editable,
  };
  return ui;
}

const browserState = {
  folder_tree: [],
  folders: [{ uid: "f1", name: "Docs", updated_at: "2024-03-01T00:00:00Z" }],
  shared_folders: [{ uid: "s1", name: "Team" }],
  files: [
    { external_id: "x1", original_file_name: "a.pdf", file_size: 2048, share_url: "https://s/1" },
    { external_id: "x2", file_name: "b.png", file_type: "image/png" },
  ],
  current_folder: null,
  offline: false,
  last_synced_at: "2024-03-02T01:02:00Z",
};

// The logic signed in on the table's answers, after its first refresh.
async function signedIn(answers = {}) {
  const shell = fakeInvoke({
    native_auth_status: { authenticated: true, email: "user@pelmora.test", expires_at: 1 },
    native_get_browser_state: browserState,
    ...answers,
  });
  const ui = recordingView();
  const drive = createNativeDrive({ invoke: shell.invoke, ui, timers, webOrigin });
  await drive.checkSignIn(false);
  return { drive, ui, shell };
}

test("the sign-in check", async (t) => {
  const cases = [
    {
      name: "signed in: the browser and its first refresh",
      answer: { authenticated: true, email: "user@pelmora.test", expires_at: 9 },
      asked: true,
      screen: "browser",
      toasts: [["ログイン済みです。", "success"]],
      refreshed: true,
    },
    {
      name: "signed out",
      answer: { authenticated: false, email: null, expires_at: null },
      asked: false,
      screen: "login",
      status: { text: "ログインして Pelmora を開始してください。", error: false },
    },
    {
      name: "signed out, asked",
      answer: { authenticated: false },
      asked: true,
      screen: "login",
      status: {
        text: "まだログインが完了していません。認証後、もう一度確認してください。",
        error: false
      },
    },
    {
      name: "a failed check",
      answer: () => {
        throw "the shell is busy";
      },
      asked: false,
      screen: "login",
      status: { text: "the shell is busy", error: true },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const shell =
          fakeInvoke({ native_auth_status: c.answer, native_get_browser_state: browserState });
      const ui = recordingView();
      const drive = createNativeDrive({ invoke: shell.invoke, ui, timers, webOrigin });
      drive.state.banner = "old";
      await drive.checkSignIn(c.asked);
      assert.equal(drive.state.screen, c.screen);
      assert.equal(drive.state.banner, null);
      assert.deepEqual(ui.toasts, c.toasts ?? []);
      if (c.status) assert.deepEqual(drive.state.loginStatus, c.status);
      assert.equal(drive.state.authenticated, c.screen === "browser");
      assert.deepEqual(
          shell.called("native_get_browser_state"),
          c.refreshed ?
              [
                ["native_get_browser_state", { folderUid: null, query: "" }],
              ] :
              []);
      if (c.refreshed) assert.equal(drive.state.email, "user@pelmora.test");
    });
  }
});

test("signing in polls the status until signed in or 40 runs", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  let signedInAfter = Infinity;
  const shell = fakeInvoke({
    native_login: null,
    native_auth_status: () => ({
      authenticated: shell.called("native_auth_status").length >= signedInAfter,
    }),
    native_get_browser_state: browserState,
  });
  const ui = recordingView();
  const drive = createNativeDrive({ invoke: shell.invoke, ui, timers, webOrigin });
  const checks = () => shell.called("native_auth_status").length;
  const runFor = async (ms) => {
    for (let passed = 0; passed < ms; passed += 1000) {
      t.mock.timers.tick(1000);
      await settle(2);
    }
  };

  await drive.signIn();
  assert.deepEqual(drive.state.loginStatus, {
    text: "認証を完了してください。完了後、この画面は自動で確認します。",
    error: false,
  });
  assert.equal(drive.state.loginBusy, false);
  await runFor(3000 * 45);
  assert.equal(checks(), 40);
  assert.equal(drive.polling(), false);
  assert.equal(drive.state.loginStatus.text, "ログインして Pelmora を開始してください。");

  // A new sign-in polls anew, and stops once the check finds the user signed in.
  signedInAfter = 43;
  await drive.signIn();
  assert.equal(drive.polling(), true);
  await runFor(3000 * 10);
  assert.equal(checks(), 43);
  assert.equal(drive.polling(), false);
  assert.equal(drive.state.screen, "browser");
  assert.equal(shell.called("native_login").length, 2);
});

test("a sign-in that does not start still polls; a refused one does not", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const notStarted = fakeInvoke({
    native_login: { started: false },
    native_auth_status: { authenticated: false },
  });
  const drive =
      createNativeDrive({ invoke: notStarted.invoke, ui: recordingView(), timers, webOrigin });
  await drive.signIn();
  assert.deepEqual(
      drive.state.loginStatus, { text: "ログイン開始を確認できませんでした。", error: true });
  assert.equal(drive.polling(), true);

  const refused = fakeInvoke({
    native_login: () => {
      throw "ネイティブ API ブラウザは macOS 版のみ対応しています。";
    },
  });
  const other =
      createNativeDrive({ invoke: refused.invoke, ui: recordingView(), timers, webOrigin });
  await other.signIn();
  assert.deepEqual(other.state.loginStatus, {
    text: "ネイティブ API ブラウザは macOS 版のみ対応しています。",
    error: true,
  });
  assert.equal(other.state.loginBusy, false);
  assert.equal(other.polling(), false);
  t.mock.timers.tick(3000 * 5);
  await settle();
  assert.deepEqual(refused.called("native_auth_status"), []);
});

test("search waits for typing to pause, sends the trimmed query and blocks changes", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const { drive, ui, shell } = await signedIn({
    native_pick_upload: { uploaded: 1 },
    native_delete_file: null,
  });
  const fetched = () => shell.called("native_get_browser_state").map((call) => call[1].query);
  ui.search = "  rep";
  drive.searchChanged();
  t.mock.timers.tick(200);
  ui.search = "  report  ";
  drive.searchChanged();
  t.mock.timers.tick(200);
  await settle();
  assert.deepEqual(fetched(), [""]);
  t.mock.timers.tick(40);
  await settle();
  assert.deepEqual(fetched(), ["", "report"]);
  assert.equal(drive.state.query, "report");

  ui.promptAnswer = "New";
  drive.select(drive.state.files[0].key);
  await drive.upload();
  await drive.createFolder();
  await drive.deleteSelected();
  assert.equal(drive.keyDown({ key: "u", mod: true, editable: false }), true);
  assert.equal(drive.keyDown({ key: "Backspace", mod: true, editable: false }), true);
  await settle();
  assert.deepEqual(
      shell.calls.filter(
          ([command]) => !["native_get_browser_state", "native_auth_status"].includes(command)),
      [],
  );
  assert.deepEqual(ui.prompts, []);
  assert.deepEqual(ui.toasts, [["この場所では削除できません。", "info"]]);
});

test("a refresh stores what the shell answers", async (t) => {
  await t.test("lists, tree fallback, folder, offline and sync time", async () => {
    const { drive } = await signedIn({
      native_get_browser_state: {
        folder_tree: [],
        folders: [{ uid: "f1", name: "A" }, { uid: "f1", name: "A" }],
        shared_folders: "not a list",
        files: [{ external_id: "x", name: "x" }],
        current_folder: { uid: "f1", permission: "view" },
        offline: 1,
        last_synced_at: "2024-01-05T00:03:00Z",
      },
    });
    const state = drive.state;
    assert.deepEqual(state.folders.map((entry) => entry.key), ["folder:f1:A"]);
    assert.equal(state.folderTree, state.folders);
    assert.deepEqual(state.sharedFolders, []);
    assert.deepEqual(state.files.map((entry) => entry.kind), ["file"]);
    assert.deepEqual(state.currentFolder, { uid: "f1", permission: "view" });
    assert.equal(state.offline, true);
    assert.equal(state.lastSyncedAt, "2024-01-05T00:03:00Z");
    assert.equal(state.loading, false);
  });
  await t.test("a failure shows its text in the banner and keeps the lists", async () => {
    let fail = false;
    const { drive } = await signedIn({
      native_get_browser_state: () => {
        if (fail) throw new Error("offline store broken");
        return browserState;
      },
    });
    drive.select(drive.state.files[0].key);
    fail = true;
    await drive.refresh();
    assert.equal(drive.state.banner, "offline store broken");
    assert.equal(drive.state.files.length, 2);
    assert.equal(drive.state.loading, false);
    fail = false;
    await drive.refresh();
    assert.equal(drive.state.banner, null);
    assert.equal(drive.state.selectedKey, null);
  });
  await t.test("only the newest of overlapping refreshes is stored", async () => {
    const pending = [];
    const { drive, shell } = await signedIn();
    shell.answers.native_get_browser_state = (args) => new Promise((resolve) => {
      pending.push(() => resolve({ folders: [{ uid: args.folderUid, name: "x" }] }));
    });
    const first = drive.openFolder({ uid: "one" });
    const second = drive.openFolder({ uid: "two" });
    pending[1]();
    await second;
    pending[0]();
    await first;
    assert.deepEqual(drive.state.folders.map((entry) => entry.item.uid), ["two"]);
    assert.equal(drive.state.loading, false);
  });
});

test("views and folders", async () => {
  const { drive, ui, shell } = await signedIn();
  const lastFetch = () => shell.called("native_get_browser_state").at(-1)[1];
  await drive.openFolder({ name: "no id" });
  assert.deepEqual(ui.toasts.at(-1), ["フォルダ UID が見つかりません。", "error"]);

  await drive.chooseView("recent");
  await drive.openFolder({ uid: "f1", name: "Docs" });
  assert.equal(drive.state.view, "drive");
  assert.equal(drive.state.currentFolderId, "f1");
  assert.ok(drive.state.expandedKeys.has("folder:f1:Docs"));
  assert.deepEqual(lastFetch(), { folderUid: "f1", query: "" });

  drive.select(drive.state.files[0].key);
  await drive.chooseView("shared");
  assert.equal(drive.state.currentFolderId, null);
  assert.equal(drive.state.selectedKey, null);
  assert.deepEqual(lastFetch(), { folderUid: null, query: "" });

  // Alt-click and double click expand and collapse folders with children; a plain click opens.
  const row = { entry: folder({ uid: "t", name: "T" }), hasChildren: true };
  await drive.treeClick(row, true);
  assert.ok(drive.state.expandedKeys.has(row.entry.key));
  drive.toggleFolder(row.entry);
  assert.ok(!drive.state.expandedKeys.has(row.entry.key));
  await drive.treeClick(row, false);
  assert.equal(drive.state.currentFolderId, "t");
});

test("actions send the commands' arguments and tell the outcome", async (t) => {
  const answers = {
    native_download_file: null,
    native_open_share_link: null,
    native_create_folder: null,
    native_delete_folder: null,
    native_delete_file: null,
    native_pick_upload: { uploaded: 2, failed: 1 },
  };
  const inFolder = async (extra = {}) => {
    const session = await signedIn({
      ...answers,
      native_get_browser_state:
          {...browserState, current_folder: { id: 7, uid: "f1", name: "Docs" } },
      ...extra,
    });
    await session.drive.openFolder({ uid: "f1", name: "Docs" });
    session.shell.calls.length = 0;
    session.ui.toasts.length = 0;
    return session;
  };
  const actionCalls = (shell) =>
      shell.calls.filter(([command]) => command !== "native_get_browser_state");

  await t.test("download", async () => {
    const { drive, ui, shell } = await inFolder();
    await drive.openItem(file({ id: 12, name: "c.txt", downloadUrl: "https://d/c" }));
    await drive.openItem(file({ name: "none" }));
    assert.deepEqual(actionCalls(shell), [
      ["native_download_file", { externalId: "12", fileName: "c.txt", downloadUrl: "https://d/c" }],
    ]);
    assert.deepEqual(ui.toasts, [
      ["c.txt をダウンロードします。", "success"],
      ["ファイルの external_id が見つかりません。", "error"],
    ]);
  });
  await t.test("upload", async () => {
    const { drive, ui, shell } = await inFolder();
    await drive.upload();
    assert.deepEqual(actionCalls(shell), [["native_pick_upload", { folderUid: "f1" }]]);
    assert.deepEqual(ui.toasts, [["2 件をアップロードしました。1 件は失敗しました。", "error"]]);
  });
  await t.test("new folder", async () => {
    const { drive, ui, shell } = await inFolder();
    for (const answer of [null, "   "]) {
      ui.promptAnswer = answer;
      await drive.createFolder();
    }
    ui.promptAnswer = "  Plans  ";
    await drive.createFolder();
    assert.deepEqual(ui.prompts.length, 3);
    assert.deepEqual(ui.prompts[0], "新しいフォルダ名を入力してください");
    assert.deepEqual(actionCalls(shell), [
      ["native_create_folder", { name: "Plans", parentId: "7", parentUid: "f1" }],
    ]);
    assert.deepEqual(ui.toasts, [["「Plans」を作成しました。", "success"]]);
    assert.equal(shell.called("native_get_browser_state").length, 1);
  });
  await t.test("delete a folder and a file", async () => {
    const listed = {
      ...browserState,
      current_folder: { id: 7, uid: "f1" },
      folders: [{ id: 5, uid: "g1", name: "Old" }, { name: "no id" }],
      files: [{ id: 9, name: "x.bin" }, { name: "no id.bin" }],
    };
    const { drive, ui, shell } = await inFolder({ native_get_browser_state: listed });
    const remove = async (entry, confirmAnswer = true) => {
      ui.confirmAnswer = confirmAnswer;
      drive.select(entry.key);
      await drive.deleteSelected();
    };
    const [old, unnamed] = drive.state.folders;
    const [bin, unknown] = drive.state.files;
    await remove(old, false);
    await remove(old);
    await remove(unnamed);
    await remove(bin);
    await remove(unknown);
    assert.deepEqual(ui.confirms, [
      "「Old」を削除しますか？",
      "「Old」を削除しますか？",
      "「no id」を削除しますか？",
      "「x.bin」を削除しますか？",
      "「no id.bin」を削除しますか？",
    ]);
    assert.deepEqual(actionCalls(shell), [
      ["native_delete_folder", { id: "5", parentUid: "f1", folderUid: "g1", mode: "cascade" }],
      ["native_delete_file", { externalId: "9", parentUid: "f1" }],
    ]);
    assert.deepEqual(ui.toasts, [
      ["削除しました。", "success"],
      ["フォルダ ID が見つかりません。", "error"],
      ["削除しました。", "success"],
      ["ファイルの external_id が見つかりません。", "error"],
    ]);
    // Nothing selected, or the focus in a text field: nothing happens.
    drive.select(null);
    await drive.deleteSelected();
    ui.editable = true;
    drive.select(bin.key);
    await drive.deleteSelected();
    assert.equal(ui.confirms.length, 5);
  });
  await t.test("share link", async () => {
    const { drive, ui, shell } = await inFolder();
    await drive.openShare(file({ external_id: "a/b" }));
    await drive.openShare(file({ name: "no link" }));
    assert.deepEqual(
        actionCalls(shell), [["native_open_share_link", { url: `${webOrigin}/show/a%2Fb` }]]);
    assert.deepEqual(ui.toasts, [["共有リンクが見つかりません。", "error"]]);
  });
  await t.test("a refused command shows its text", async () => {
    const refuse = () => {
      throw "ネイティブ API ブラウザは macOS 版のみ対応しています。";
    };
    const { drive, ui } = await inFolder({
      native_pick_upload: refuse,
      native_download_file: refuse,
      native_open_share_link: refuse,
      native_create_folder: refuse,
    });
    ui.promptAnswer = "x";
    await drive.upload();
    await drive.openItem(file({ external_id: "e" }));
    await drive.openShare(file({ external_id: "e" }));
    await drive.createFolder();
    assert.deepEqual(
        ui.toasts,
        Array(4).fill(["ネイティブ API ブラウザは macOS 版のみ対応しています。", "error"]),
    );
  });
});

test("sign-out", async () => {
  const { drive, ui, shell } = await signedIn({ native_logout: null });
  await drive.openFolder({ uid: "f1" });
  drive.select(drive.state.files[0].key);
  ui.search = "x";
  drive.state.query = "x";
  shell.answers.native_logout = () => {
    throw "logout failed";
  };
  await drive.signOut();
  assert.equal(drive.state.banner, "logout failed");
  assert.equal(drive.state.screen, "browser");
  shell.answers.native_logout = null;
  await drive.signOut();
  const state = drive.state;
  assert.equal(state.screen, "login");
  assert.deepEqual(state.loginStatus, { text: "ログアウトしました。", error: false });
  assert.deepEqual(
      [
        state.authenticated, state.view, state.currentFolderId, state.query, state.files,
        state.selectedKey
      ],
      [false, "drive", null, "", [], null],
  );
  assert.equal(ui.search, "");
  await drive.refresh();
  assert.equal(shell.called("native_get_browser_state").length, 2);
});

test("answers that arrive after a sign-out are dropped", async () => {
  const pending = [];
  const { drive, shell } = await signedIn({ native_logout: null });
  const later = (answer) => () => new Promise((resolve) => pending.push(() => resolve(answer)));
  shell.answers.native_get_browser_state = later(browserState);
  shell.answers.native_auth_status = later({ authenticated: true, email: "user@pelmora.test" });
  const refreshing = drive.refresh();
  const checking = drive.checkSignIn(false);
  await settle();
  await drive.signOut();
  for (const answer of pending) answer();
  await Promise.all([refreshing, checking]);
  const state = drive.state;
  assert.equal(state.screen, "login");
  assert.deepEqual(state.loginStatus, { text: "ログアウトしました。", error: false });
  assert.deepEqual(
      [state.authenticated, state.email, state.folders, state.files, state.loading],
      [false, "", [], [], false],
  );
});

test("host events", async () => {
  const { drive, ui, shell } = await signedIn();
  const refreshes = () => shell.called("native_get_browser_state").length;
  await drive.uploadComplete({ payload: { uploaded: 0, failed: 0, selected: 3 } });
  await drive.uploadComplete({ payload: "done" });
  await drive.uploadComplete(undefined);
  assert.deepEqual(ui.toasts, [
    ["3 件のアップロードに失敗しました。", "error"],
    ["アップロードが完了しました。", "success"],
    ["アップロードが完了しました。", "success"],
  ]);
  assert.equal(refreshes(), 4);
  await drive.nativeRefresh();
  assert.equal(refreshes(), 5);

  const signedOut = fakeInvoke({ native_auth_status: { authenticated: false } });
  const other =
      createNativeDrive({ invoke: signedOut.invoke, ui: recordingView(), timers, webOrigin });
  await other.nativeRefresh();
  assert.equal(
      other.state.loginStatus.text,
      "まだログインが完了していません。認証後、もう一度確認してください。");
});

test("keys", async () => {
  const { drive, ui, shell } = await signedIn({ native_pick_upload: { selected: 0 } });
  const key = (k, extra = {}) => drive.keyDown({ key: k, mod: false, editable: false, ...extra });
  const selectedName = () => {
    const items = [...drive.state.folders, ...drive.state.files];
    return driveItemName(items.find((entry) => entry.key === drive.state.selectedKey)?.item);
  };
  assert.equal(key("f", { mod: true, editable: true }), true);
  assert.deepEqual(ui.focused, ["search"]);
  assert.equal(key("ArrowUp"), true);
  assert.equal(selectedName(), "Docs");
  key("ArrowDown");
  key("ArrowDown");
  key("ArrowDown");
  assert.equal(selectedName(), "b.png");
  key("ArrowUp");
  assert.equal(selectedName(), "a.pdf");
  assert.deepEqual(ui.focused.slice(1), [
    "folder:f1:Docs",
    "file:x1",
    "file:x2",
    "file:x2",
    "file:x1",
  ]);
  assert.equal(key("ArrowDown", { editable: true }), false);
  key("Escape");
  assert.equal(drive.state.selectedKey, null);
  key("ArrowDown");
  key("ArrowDown");
  key(" ");
  await settle();
  assert.deepEqual(shell.called("native_download_file"), [
    ["native_download_file", { externalId: "x1", fileName: "a.pdf", downloadUrl: "" }],
  ]);
  assert.equal(key("U", { mod: true }), true);
  await settle();
  assert.equal(shell.called("native_pick_upload").length, 1);
  drive.state.loading = true;
  assert.equal(key("u", { mod: true }), false);
  drive.state.loading = false;
  drive.state.screen = "login";
  assert.equal(key("f", { mod: true }), false);
});

test("the native menu's actions", async () => {
  const { drive, ui, shell } = await signedIn({
    native_pick_upload: { selected: 0 },
    native_download_file: null,
  });
  const actions = drive.actions;
  assert.deepEqual(Object.keys(actions).sort(), [
    "createFolder",
    "deleteSelected",
    "focusSearch",
    "openSelected",
    "refresh",
    "upload",
  ]);
  ui.editable = true;
  ui.promptAnswer = "x";
  await actions.upload();
  await actions.createFolder();
  assert.deepEqual(shell.called("native_pick_upload"), []);
  assert.deepEqual(ui.prompts, []);
  ui.editable = false;
  await actions.upload();
  assert.equal(shell.called("native_pick_upload").length, 1);
  await actions.openSelected();
  drive.select("file:x2");
  await actions.openSelected();
  assert.equal(shell.called("native_download_file").length, 1);
  actions.focusSearch();
  drive.state.screen = "login";
  actions.focusSearch();
  assert.deepEqual(ui.focused, ["search"]);
});
