// The start page's "Native Drive" browser (platform "macos"): its readers and texts, its logic
// against a fake shell and a recording view, and its DOM view over the page's own markup.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import {
  createNativeDrive,
  driveDomView,
  driveEmptyState,
  driveErrorText,
  driveFileExternalId,
  driveFileKey,
  driveFolderId,
  driveFolderKey,
  driveFormatListDate,
  driveFormatSize,
  driveFormatSyncDate,
  driveInitialState,
  driveItemIcon,
  driveItemName,
  driveItemPermission,
  driveNoInvokeText,
  driveParentArgs,
  drivePermissions,
  driveSelectionLine,
  driveShareUrl,
  driveSyncStatus,
  driveTagItems,
  driveToolbar,
  driveTreeRows,
  driveTypeLabel,
  driveUploadFolderUid,
  driveUploadResult,
  driveVisibleItems,
  startNativeDrive,
} from "../../config/page_scripts/native_drive.mjs";
import { documentFromPage } from "./fake_dom.mjs";
import { fakeInvoke } from "./fake_invoke.mjs";

// Dates below are read and shown in this zone.
process.env.TZ = "Asia/Tokyo";

const webOrigin = "https://pelmora.test";
const page = readFileSync(fileURLToPath(new URL("../../dist/index.html", import.meta.url)), "utf8");

const folder = (fields) => ({ kind: "folder", key: driveFolderKey(fields), item: fields });
const file = (fields) => ({ kind: "file", key: driveFileKey(fields), item: fields });

function stateWith(fields) {
  return { ...driveInitialState(), ...fields };
}

// Lets every promise that is ready run (the real setImmediate is never mocked here).
async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

// Timers looked up when used, so that mocked timers apply.
const timers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (id) => clearTimeout(id),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (id) => clearInterval(id),
};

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

test("item readers take the first field present", async (t) => {
  const cases = [
    ["name: original first", driveItemName({ original_file_name: "o", file_name: "f", name: "n" }), "o"],
    ["name: file_name next", driveItemName({ original_file_name: "", file_name: "f", name: "n" }), "f"],
    ["name: name last", driveItemName({ name: "n" }), "n"],
    ["name: none", driveItemName({}), "名称未設定"],
    ["folder id: uid first", driveFolderId({ uid: "u", external_id: "e", id: 7 }), "u"],
    ["folder id: external_id next", driveFolderId({ external_id: "e", id: 7 }), "e"],
    ["folder id: a numeric id", driveFolderId({ id: 7 }), "7"],
    ["folder key", driveFolderKey({ uid: "u", name: "A" }), "folder:u:A"],
    ["folder key: parent_id", driveFolderKey({ parent_id: "p", name: "A" }), "folder:p:A"],
    ["folder key: unknown", driveFolderKey({}), "folder:unknown:名称未設定"],
    ["file key: external_id", driveFileKey({ external_id: "e", uid: "u", id: 1 }), "file:e"],
    ["file key: uid", driveFileKey({ uid: "u", id: 1, download_url: "d" }), "file:u"],
    ["file key: id", driveFileKey({ id: 1, download_url: "d" }), "file:1"],
    ["file key: download_url", driveFileKey({ download_url: "d", name: "n" }), "file:d"],
    ["file key: name", driveFileKey({ name: "n" }), "file:n"],
    ["external id: externalId", driveFileExternalId({ externalId: "c", id: 3 }), "c"],
    ["external id: no id for links", driveFileExternalId({ id: 3 }), null],
    ["external id: id for actions", driveFileExternalId({ id: 3 }, { orId: true }), "3"],
    ["permission: trimmed, lower", driveItemPermission({ permission: " Edit " }), "edit"],
    ["permission: share_permission", driveItemPermission({ share_permission: "VIEW" }), "view"],
    ["permission: sharePermission", driveItemPermission({ sharePermission: "admin" }), "admin"],
    ["permission: none", driveItemPermission(null), ""],
  ];
  for (const [name, actual, expected] of cases) {
    await t.test(name, () => assert.equal(actual, expected));
  }
});

test("lists are tagged and keep the first of equal keys", () => {
  const tagged = driveTagItems(
    [{ uid: "a", name: "A", n: 1 }, null, "x", { uid: "a", name: "A", n: 2 }, { uid: "a", name: "B" }],
    "folder",
  );
  assert.deepEqual(
    tagged.map((entry) => [entry.kind, entry.key, entry.item.n]),
    [
      ["folder", "folder:a:A", 1],
      ["folder", "folder:a:B", undefined],
    ],
  );
  assert.deepEqual(driveTagItems({ files: [] }, "file"), []);
  assert.deepEqual(driveTagItems(undefined, "file"), []);
});

test("share links: the item's own, else the web application's page of a file", async (t) => {
  const cases = [
    ["share_url", file({ share_url: "https://s/a", shareUrl: "https://s/b" }), "https://s/a"],
    ["shareUrl", file({ shareUrl: "https://s/b", external_id: "e" }), "https://s/b"],
    ["built and encoded", file({ external_id: "a b/?&é" }), `${webOrigin}/show/a%20b%2F%3F%26%C3%A9`],
    ["built from externalId", file({ externalId: "k" }), `${webOrigin}/show/k`],
    ["a plain id builds nothing", file({ id: 5 }), null],
    ["a folder without its own", folder({ uid: "f" }), null],
    ["a folder with its own", folder({ uid: "f", shareUrl: "https://s/f" }), "https://s/f"],
  ];
  for (const [name, entry, expected] of cases) {
    await t.test(name, () => assert.equal(driveShareUrl(entry, webOrigin), expected));
  }
});

test("permission rules", async (t) => {
  const open = { authenticated: true };
  const plain = file({ external_id: "e" });
  const cases = [
    { name: "signed out", state: {}, upload: false, create: false, remove: false },
    { name: "signed in, top level", state: open, upload: true, create: true, remove: true },
    { name: "loading", state: { ...open, loading: true }, upload: false, create: false, remove: false },
    { name: "offline", state: { ...open, offline: true }, upload: false, create: false, remove: false },
    { name: "a query", state: { ...open, query: "x" }, upload: false, create: false, remove: false },
    { name: "recent view", state: { ...open, view: "recent" }, upload: false, create: false, remove: false },
    { name: "shared view", state: { ...open, view: "shared" }, upload: false, create: false, remove: false },
    {
      name: "folder permission edit",
      state: { ...open, currentFolder: { permission: "edit" } },
      upload: true,
      create: false,
      remove: false,
    },
    {
      name: "folder permission admin",
      state: { ...open, currentFolder: { permission: "ADMIN" } },
      upload: true,
      create: false,
      remove: false,
    },
    {
      name: "folder permission view",
      state: { ...open, currentFolder: { share_permission: "view" } },
      upload: false,
      create: false,
      remove: false,
    },
    {
      name: "the item's permission comes before the folder's",
      state: open,
      item: file({ external_id: "e", permission: "admin" }),
      upload: true,
      create: true,
      remove: false,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const allowed = drivePermissions(stateWith(c.state));
      assert.equal(allowed.upload, c.upload);
      assert.equal(allowed.createFolder, c.create);
      assert.equal(allowed.canDelete(c.item ?? plain), c.remove);
    });
  }
});

test("upload results", async (t) => {
  const cases = [
    [{ uploaded: 2, failed: 1 }, "2 件をアップロードしました。1 件は失敗しました。", "error"],
    [{ uploaded: 0, failed: 0, selected: 3 }, "3 件のアップロードに失敗しました。", "error"],
    [{ uploaded: 0, failed: 0, selected: 0 }, "アップロードするファイルは選択されませんでした。", "info"],
    [{}, "アップロードするファイルは選択されませんでした。", "info"],
    [null, "アップロードするファイルは選択されませんでした。", "info"],
    [{ uploaded: 3, selected: 3 }, "3 件のアップロードが完了しました。", "success"],
    [{ uploaded: 2 }, "2 件のアップロードが完了しました。", "success"],
    [{ uploaded: 1, selected: 4 }, "1 件をアップロードしました。3 件は失敗しました。", "error"],
    [{ uploaded: 0, failed: 2 }, "2 件のアップロードに失敗しました。", "error"],
    // Fractions are dropped; negative, non-finite and non-numbers count as 0.
    [{ uploaded: 2.9, failed: 1.5, selected: 3.7 }, "2 件をアップロードしました。1 件は失敗しました。", "error"],
    [{ uploaded: 0.5, selected: 1 }, "1 件のアップロードに失敗しました。", "error"],
    [{ uploaded: -2, failed: -1, selected: -3 }, "アップロードするファイルは選択されませんでした。", "info"],
    [{ uploaded: Infinity, failed: "2", selected: NaN }, "アップロードするファイルは選択されませんでした。", "info"],
  ];
  for (const [counts, text, kind] of cases) {
    await t.test(JSON.stringify(counts), () => {
      assert.deepEqual(driveUploadResult(counts), { text, kind });
    });
  }
});

test("parent arguments and the upload folder", async (t) => {
  const cases = [
    { name: "no folder", state: {}, parentId: null, parentUid: null, upload: null },
    {
      name: "current folder with id",
      state: { currentFolderId: "u1", currentFolder: { id: 42, uid: "u1" } },
      parentId: "42",
      parentUid: "u1",
      upload: "u1",
    },
    {
      name: "current folder with uid only",
      state: { currentFolderId: "u1", currentFolder: { uid: "u2" } },
      parentId: "u2",
      parentUid: "u1",
      upload: "u1",
    },
    {
      name: "identifier only",
      state: { currentFolderId: "u1" },
      parentId: "u1",
      parentUid: "u1",
      upload: "u1",
    },
    {
      name: "folder object only",
      state: { currentFolder: { uid: "u3", external_id: "e3" } },
      parentId: "u3",
      parentUid: "u3",
      upload: "u3",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const state = stateWith(c.state);
      assert.deepEqual(driveParentArgs(state), { parentId: c.parentId, parentUid: c.parentUid });
      assert.equal(driveUploadFolderUid(state), c.upload);
    });
  }
});

test("formatting", async (t) => {
  await t.test("sizes", () => {
    const cases = [
      [undefined, "—"],
      [null, "—"],
      [0, "—"],
      [-5, "—"],
      [NaN, "—"],
      [Infinity, "—"],
      ["abc", "—"],
      [1, "1 B"],
      [1023, "1023 B"],
      [1024, "1.0 KB"],
      [1536, "1.5 KB"],
      ["1536", "1.5 KB"],
      [10 * 1024, "10 KB"],
      [1.5 * 1024 ** 2, "1.5 MB"],
      [1024 ** 4, "1.0 TB"],
      [3000 * 1024 ** 4, "3000 TB"],
    ];
    for (const [value, text] of cases) assert.equal(driveFormatSize(value), text, String(value));
  });
  await t.test("dates", () => {
    assert.equal(driveFormatListDate("2024-01-05T00:03:00Z"), "1/5 09:03");
    assert.equal(driveFormatSyncDate("2024-01-05T00:03:00Z"), "2024/01/05 09:03");
    for (const value of [undefined, null, "", "not a date"]) {
      assert.equal(driveFormatListDate(value), "—");
      assert.equal(driveFormatSyncDate(value), "—");
    }
  });
  await t.test("type labels", () => {
    const cases = [
      [{ file_type: "application/pdf" }, "pdf"],
      [{ type: "image/png", name: "a.zip" }, "画像 / png"],
      [{ file_type: "text/plain" }, "text/plain"],
      [{ name: "report.docx" }, "DOCX ファイル"],
      [{ name: "README" }, "ファイル"],
      [{ name: ".profile" }, "ファイル"],
      [{}, "ファイル"],
    ];
    for (const [item, label] of cases) assert.equal(driveTypeLabel(item), label, JSON.stringify(item));
  });
  await t.test("icons", () => {
    const cases = [
      [file({ file_type: "image/heic" }), "🖼️"],
      [file({ name: "photo.JPEG" }), "🖼️"],
      [file({ type: "video/mp4" }), "🎞️"],
      [file({ name: "clip.mkv" }), "🎞️"],
      [file({ name: "song.flac" }), "🎵"],
      [file({ file_type: "audio/ogg" }), "🎵"],
      [file({ file_type: "application/pdf" }), "📕"],
      [file({ name: "book.pdf" }), "📕"],
      [file({ name: "backup.tar.gz" }), "🗜️"],
      [file({ name: "set.7z" }), "🗜️"],
      [file({ name: "notes.txt" }), "📄"],
      [folder({ uid: "f", name: "photo.png" }), "📁"],
    ];
    for (const [entry, icon] of cases) assert.equal(driveItemIcon(entry), icon, JSON.stringify(entry.item));
  });
  await t.test("error texts", () => {
    const fallback = "予期しないエラーが発生しました。";
    const cases = [
      ["refused", "refused"],
      [new Error("boom"), "boom"],
      [{ message: "from the shell" }, "from the shell"],
      [{ message: "" }, "[object Object]"],
      [42, "42"],
      ["", fallback],
      [undefined, fallback],
      [null, fallback],
      [{ toString: () => "" }, fallback],
      [
        {
          toString() {
            throw new Error("no text");
          },
        },
        fallback,
      ],
    ];
    for (const [error, text] of cases) assert.equal(driveErrorText(error), text);
  });
});

test("what each view shows", async (t) => {
  const older = folder({ uid: "f1", name: "old", updated_at: "2024-01-01" });
  const undated = folder({ uid: "f2", name: "undated" });
  const newest = file({ external_id: "x1", name: "new", created_at: "2024-05-01", share_url: "u" });
  const broken = file({ external_id: "x2", name: "broken", updated_at: "garbage" });
  const middle = file({ external_id: "x3", name: "middle", updated_at: "2024-03-01", cached: true });
  const shared = folder({ uid: "s", name: "team" });
  const base = { folders: [older, undated], files: [newest, broken, middle], sharedFolders: [shared] };
  const names = (state) => driveVisibleItems(stateWith(state)).map((entry) => entry.item.name);
  await t.test("drive: folders then files", () => {
    assert.deepEqual(names(base), ["old", "undated", "new", "broken", "middle"]);
  });
  await t.test("recent: newest first, missing and invalid dates last", () => {
    assert.deepEqual(names({ ...base, view: "recent" }), ["new", "middle", "old", "undated", "broken"]);
  });
  await t.test("shared: shared folders, then files with their own link", () => {
    assert.deepEqual(names({ ...base, view: "shared" }), ["team", "new"]);
  });
  await t.test("offline: marked items; without any, all while offline, else none", () => {
    assert.deepEqual(names({ ...base, view: "offline" }), ["middle"]);
    const unmarked = { folders: [older], files: [broken], view: "offline" };
    assert.deepEqual(names(unmarked), []);
    assert.deepEqual(names({ ...unmarked, offline: true }), ["old", "broken"]);
  });
});

test("the folder tree shows the children of expanded and open folders", () => {
  const deep = { uid: "d9", name: "deep" };
  let chain = deep;
  for (let i = 8; i >= 1; i -= 1) chain = { uid: `d${i}`, name: `d${i}`, children: [chain] };
  const tree = [
    { uid: "a", name: "A", children: [{ uid: "a1", name: "A1", children: [{ uid: "a2", name: "A2" }] }] },
    { uid: "b", name: "B", children: [{ uid: "b1", name: "B1" }] },
    chain,
  ];
  const state = stateWith({ folderTree: driveTagItems(tree, "folder") });
  const shown = (s) => driveTreeRows(s).map((row) => [row.entry.item.name, row.depth, row.hasChildren]);
  assert.deepEqual(shown(state), [
    ["A", 0, true],
    ["B", 0, true],
    ["d1", 0, true],
  ]);
  // A by its key, B because it is open; B's child is not expanded.
  state.expandedKeys.add("folder:a:A");
  state.currentFolderId = "b";
  assert.deepEqual(shown(state), [
    ["A", 0, true],
    ["A1", 1, true],
    ["B", 0, true],
    ["B1", 1, false],
    ["d1", 0, true],
  ]);
  assert.deepEqual(
    driveTreeRows(state).map((row) => row.active),
    [false, false, true, false, false],
  );
  for (let i = 1; i <= 8; i += 1) state.expandedKeys.add(`folder:d${i}:d${i}`);
  assert.deepEqual(shown(state).at(-1), ["deep", 8, false]);
});

test("toolbar, status and empty texts", () => {
  const docs = folder({ uid: "f1", name: "Docs" });
  const one = file({ external_id: "x", name: "a.txt", file_size: 1536 });
  const state = stateWith({ folders: [docs], files: [one] });
  assert.deepEqual(driveToolbar(state), { crumb: "Pelmora", title: "Pelmora", summary: "1 フォルダ、1 ファイル" });
  const inFolder = stateWith({ currentFolderId: "f1", currentFolder: { name: "Docs" }, loading: true });
  assert.deepEqual(driveToolbar(inFolder), { crumb: "Pelmora ›", title: "Docs", summary: "読み込み中…" });
  assert.equal(driveToolbar(stateWith({ view: "shared", currentFolderId: "f1" })).crumb, "Pelmora");
  assert.equal(driveToolbar(stateWith({ view: "offline" })).title, "オフライン");

  assert.deepEqual(driveSyncStatus(stateWith({})), { label: "オンライン", text: "同期情報はまだありません。" });
  assert.deepEqual(driveSyncStatus(stateWith({ offline: true, lastSyncedAt: "2024-01-05T00:03:00Z" })), {
    label: "オフライン",
    text: "最終同期: 2024/01/05 09:03 キャッシュされた情報を表示しています。",
  });

  assert.equal(driveSelectionLine(state), "選択なし");
  assert.equal(driveSelectionLine({ ...state, selectedKey: one.key }), "a.txt — 1.5 KB");
  assert.equal(driveSelectionLine({ ...state, selectedKey: docs.key }), "Docs — フォルダ");

  assert.deepEqual(driveEmptyState(stateWith({ query: "<b>x</b>", view: "shared" })), {
    icon: "⌕",
    title: "検索結果はありません",
    text: "「<b>x</b>」に一致するファイルやフォルダは見つかりませんでした。",
    action: false,
  });
  assert.equal(driveEmptyState(stateWith({ view: "recent" })).title, "最近使った項目はありません");
  assert.equal(driveEmptyState(stateWith({ view: "shared" })).icon, "👥");
  assert.equal(
    driveEmptyState(stateWith({ view: "offline", offline: true })).text,
    "現在はオフラインです。最後に同期された一覧のみ利用できます。",
  );
  assert.deepEqual(driveEmptyState(stateWith({})), {
    icon: "📁",
    title: "このフォルダは空です",
    text: "アップロードまたは新規フォルダ作成から始められます。",
    action: true,
  });
});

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
      status: { text: "まだログインが完了していません。認証後、もう一度確認してください。", error: false },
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
      const shell = fakeInvoke({ native_auth_status: c.answer, native_get_browser_state: browserState });
      const ui = recordingView();
      const drive = createNativeDrive({ invoke: shell.invoke, ui, timers, webOrigin });
      drive.state.banner = "old";
      await drive.checkSignIn(c.asked);
      assert.equal(drive.state.screen, c.screen);
      assert.equal(drive.state.banner, null);
      assert.deepEqual(ui.toasts, c.toasts ?? []);
      if (c.status) assert.deepEqual(drive.state.loginStatus, c.status);
      assert.equal(drive.state.authenticated, c.screen === "browser");
      assert.deepEqual(shell.called("native_get_browser_state"), c.refreshed ? [
        ["native_get_browser_state", { folderUid: null, query: "" }],
      ] : []);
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
  const drive = createNativeDrive({ invoke: notStarted.invoke, ui: recordingView(), timers, webOrigin });
  await drive.signIn();
  assert.deepEqual(drive.state.loginStatus, { text: "ログイン開始を確認できませんでした。", error: true });
  assert.equal(drive.polling(), true);

  const refused = fakeInvoke({
    native_login: () => {
      throw "ネイティブ API ブラウザは macOS 版のみ対応しています。";
    },
  });
  const other = createNativeDrive({ invoke: refused.invoke, ui: recordingView(), timers, webOrigin });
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
    shell.calls.filter(([command]) => !["native_get_browser_state", "native_auth_status"].includes(command)),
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
    shell.answers.native_get_browser_state = (args) =>
      new Promise((resolve) => {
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
      native_get_browser_state: { ...browserState, current_folder: { id: 7, uid: "f1", name: "Docs" } },
      ...extra,
    });
    await session.drive.openFolder({ uid: "f1", name: "Docs" });
    session.shell.calls.length = 0;
    session.ui.toasts.length = 0;
    return session;
  };
  const actionCalls = (shell) => shell.calls.filter(([command]) => command !== "native_get_browser_state");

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
    assert.deepEqual(actionCalls(shell), [["native_open_share_link", { url: `${webOrigin}/show/a%2Fb` }]]);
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
    [state.authenticated, state.view, state.currentFolderId, state.query, state.files, state.selectedKey],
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
  const other = createNativeDrive({ invoke: signedOut.invoke, ui: recordingView(), timers, webOrigin });
  await other.nativeRefresh();
  assert.equal(other.state.loginStatus.text, "まだログインが完了していません。認証後、もう一度確認してください。");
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

// ---- The DOM view over the page's own markup.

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

  const treeItems = () => byId("nd-tree").children.map((item) => [item.textContent, item.className]);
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
  assert.equal(byId("nd-empty-text").textContent, "「<q>」に一致するファイルやフォルダは見つかりませんでした。");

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
  const toasts = () => byId("nd-toasts").children.map((toast) => [toast.textContent, toast.className]);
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
          if (name === "native-upload-complete") throw "Command plugin:event|listen not allowed by ACL";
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
    assert.equal(doc.getElementById("nd-login-status").textContent, "Command native_login not found");
    assert.equal(doc.getElementById("nd-login-status").classList.contains("error"), true);
  });
});
