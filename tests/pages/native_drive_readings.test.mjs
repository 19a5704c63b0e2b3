// The start page's "Native Drive" browser, its readings: item readers, state rules and texts.
import assert from "node:assert/strict";
import {test} from "node:test";

import {driveEmptyState, driveErrorText, driveFileExternalId, driveFileKey, driveFolderId, driveFolderKey, driveFormatListDate, driveFormatSize, driveFormatSyncDate, driveInitialState, driveItemIcon, driveItemName, driveItemPermission, driveParentArgs, drivePermissions, driveSelectionLine, driveShareUrl, driveSyncStatus, driveTagItems, driveToolbar, driveTreeRows, driveTypeLabel, driveUploadFolderUid, driveUploadResult, driveVisibleItems,} from "../../config/page_scripts/native_drive_readings.mjs";

import {file, folder, webOrigin} from "./native_drive_fixtures.mjs";

function stateWith(fields) {
  return {...driveInitialState(), ...fields };
}


test("item readers take the first field present", async (t) => {
  const cases = [
    [
      "name: original first", driveItemName({ original_file_name: "o", file_name: "f", name: "n" }),
      "o"
    ],
    [
      "name: file_name next", driveItemName({ original_file_name: "", file_name: "f", name: "n" }),
      "f"
    ],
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
      [
        { uid: "a", name: "A", n: 1 }, null, "x", { uid: "a", name: "A", n: 2 },
        { uid: "a", name: "B" }
      ],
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
    [
      "built and encoded", file({ external_id: "a b/?&é" }),
      `${webOrigin}/show/a%20b%2F%3F%26%C3%A9`
    ],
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
    {
      name: "loading",
      state: {...open, loading: true },
      upload: false,
      create: false,
      remove: false
    },
    {
      name: "offline",
      state: {...open, offline: true },
      upload: false,
      create: false,
      remove: false
    },
    { name: "a query", state: {...open, query: "x" }, upload: false, create: false, remove: false },
    {
      name: "recent view",
      state: {...open, view: "recent" },
      upload: false,
      create: false,
      remove: false
    },
    {
      name: "shared view",
      state: {...open, view: "shared" },
      upload: false,
      create: false,
      remove: false
    },
    {
      name: "folder permission edit",
      state: {...open, currentFolder: { permission: "edit" } },
      upload: true,
      create: false,
      remove: false,
    },
    {
      name: "folder permission admin",
      state: {...open, currentFolder: { permission: "ADMIN" } },
      upload: true,
      create: false,
      remove: false,
    },
    {
      name: "folder permission view",
      state: {...open, currentFolder: { share_permission: "view" } },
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
    [
      { uploaded: 0, failed: 0, selected: 0 }, "アップロードするファイルは選択されませんでした。",
      "info"
    ],
    [{}, "アップロードするファイルは選択されませんでした。", "info"],
    [null, "アップロードするファイルは選択されませんでした。", "info"],
    [{ uploaded: 3, selected: 3 }, "3 件のアップロードが完了しました。", "success"],
    [{ uploaded: 2 }, "2 件のアップロードが完了しました。", "success"],
    [{ uploaded: 1, selected: 4 }, "1 件をアップロードしました。3 件は失敗しました。", "error"],
    [{ uploaded: 0, failed: 2 }, "2 件のアップロードに失敗しました。", "error"],
    // Fractions are dropped; negative, non-finite and non-numbers count as 0.
    [
      { uploaded: 2.9, failed: 1.5, selected: 3.7 },
      "2 件をアップロードしました。1 件は失敗しました。", "error"
    ],
    [{ uploaded: 0.5, selected: 1 }, "1 件のアップロードに失敗しました。", "error"],
    [
      { uploaded: -2, failed: -1, selected: -3 },
      "アップロードするファイルは選択されませんでした。", "info"
    ],
    [
      { uploaded: Infinity, failed: "2", selected: NaN },
      "アップロードするファイルは選択されませんでした。", "info"
    ],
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
    for (const [item, label] of cases)
      assert.equal(driveTypeLabel(item), label, JSON.stringify(item));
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
    for (const [entry, icon] of cases)
      assert.equal(driveItemIcon(entry), icon, JSON.stringify(entry.item));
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
  const middle =
      file({ external_id: "x3", name: "middle", updated_at: "2024-03-01", cached: true });
  const shared = folder({ uid: "s", name: "team" });
  const base = {
    folders: [older, undated],
    files: [newest, broken, middle],
    sharedFolders: [shared]
  };
  const names = (state) => driveVisibleItems(stateWith(state)).map((entry) => entry.item.name);
  await t.test("drive: folders then files", () => {
    assert.deepEqual(names(base), ["old", "undated", "new", "broken", "middle"]);
  });
  await t.test("recent: newest first, missing and invalid dates last", () => {
    assert.deepEqual(
        names({...base, view: "recent" }), ["new", "middle", "old", "undated", "broken"]);
  });
  await t.test("shared: shared folders, then files with their own link", () => {
    assert.deepEqual(names({...base, view: "shared" }), ["team", "new"]);
  });
  await t.test("offline: marked items; without any, all while offline, else none", () => {
    assert.deepEqual(names({...base, view: "offline" }), ["middle"]);
    const unmarked = { folders: [older], files: [broken], view: "offline" };
    assert.deepEqual(names(unmarked), []);
    assert.deepEqual(names({...unmarked, offline: true }), ["old", "broken"]);
  });
});

test("the folder tree shows the children of expanded and open folders", () => {
  const deep = { uid: "d9", name: "deep" };
  let chain = deep;
  for (let i = 8; i >= 1; i -= 1) chain = { uid: `d${i}`, name: `d${i}`, children: [chain] };
  const tree = [
    {
      uid: "a",
      name: "A",
      children: [{ uid: "a1", name: "A1", children: [{ uid: "a2", name: "A2" }] }]
    },
    { uid: "b", name: "B", children: [{ uid: "b1", name: "B1" }] },
    chain,
  ];
  const state = stateWith({ folderTree: driveTagItems(tree, "folder") });
  const shown = (s) =>
      driveTreeRows(s).map((row) => [row.entry.item.name, row.depth, row.hasChildren]);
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
  assert.deepEqual(
      driveToolbar(state),
      { crumb: "Pelmora", title: "Pelmora", summary: "1 フォルダ、1 ファイル" });
  const inFolder =
      stateWith({ currentFolderId: "f1", currentFolder: { name: "Docs" }, loading: true });
  assert.deepEqual(
      driveToolbar(inFolder), { crumb: "Pelmora ›", title: "Docs", summary: "読み込み中…" });
  assert.equal(driveToolbar(stateWith({ view: "shared", currentFolderId: "f1" })).crumb, "Pelmora");
  assert.equal(driveToolbar(stateWith({ view: "offline" })).title, "オフライン");

  assert.deepEqual(
      driveSyncStatus(stateWith({})), { label: "オンライン", text: "同期情報はまだありません。" });
  assert.deepEqual(
      driveSyncStatus(stateWith({ offline: true, lastSyncedAt: "2024-01-05T00:03:00Z" })), {
        label: "オフライン",
        text: "最終同期: 2024/01/05 09:03 キャッシュされた情報を表示しています。",
      });

  assert.equal(driveSelectionLine(state), "選択なし");
  assert.equal(driveSelectionLine({...state, selectedKey: one.key }), "a.txt — 1.5 KB");
  assert.equal(driveSelectionLine({...state, selectedKey: docs.key }), "Docs — フォルダ");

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
