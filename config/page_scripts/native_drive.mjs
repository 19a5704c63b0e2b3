// The "Native Drive" file browser of the start page (index.html). The start page runs it only on
// platform "macos", whose shell answers the native drive commands; on every other platform the
// page hands over to the web application first and nothing here runs.
//
// Three layers: pure readers and texts (items as the commands send them), the browser's logic
// (state, commands, timers) that draws through a small view interface, and the DOM view of the
// page's markup. Names, e-mail addresses and error texts only ever go in as text.

export const driveTimings = Object.freeze({
  pollEveryMs: 3000,
  pollMaxRuns: 40,
  searchDelayMs: 240,
  toastVisibleMs: 3600,
  toastFadeMs: 180,
});

export const driveNoInvokeText =
  "アプリのコマンドを呼び出せません。アプリ内でこの画面を開き直してください。";

const driveUnnamed = "名称未設定";
const driveFallbackErrorText = "予期しないエラーが発生しました。";

// ---- Items as the commands send them: every field optional, read by the first name present.

function driveFirst(item, names) {
  if (item === null || typeof item !== "object") return null;
  for (const name of names) {
    const value = item[name];
    if (value !== undefined && value !== null && value !== "") return value;
  }
  return null;
}

function driveFirstText(item, names) {
  const value = driveFirst(item, names);
  return value === null ? null : String(value);
}

export function driveItemName(item) {
  return driveFirstText(item, ["original_file_name", "file_name", "name"]) ?? driveUnnamed;
}

export function driveFolderId(item) {
  return driveFirstText(item, ["uid", "external_id", "id"]);
}

export function driveFolderKey(item) {
  const id = driveFolderId(item) ?? driveFirstText(item, ["parent_id"]) ?? "unknown";
  return `folder:${id}:${driveItemName(item)}`;
}

export function driveFileKey(item) {
  const id = driveFirstText(item, ["external_id", "uid", "id", "download_url"]);
  return `file:${id ?? driveItemName(item)}`;
}

// Downloads and deletions also accept a plain "id"; the share link fallback does not.
export function driveFileExternalId(item, { orId = false } = {}) {
  const names = ["external_id", "externalId"];
  return driveFirstText(item, orId ? [...names, "id"] : names);
}

export function driveItemDate(item) {
  return driveFirst(item, ["updated_at", "created_at"]);
}

export function driveItemType(item) {
  return driveFirstText(item, ["file_type", "type"]);
}

export function driveItemPermission(item) {
  const value = driveFirst(item, ["permission", "share_permission", "sharePermission"]);
  return value === null ? "" : String(value).trim().toLowerCase();
}

export function driveItemOffline(item) {
  const marks = ["offline", "available_offline", "cached", "is_offline"];
  return marks.some((name) => Boolean(item?.[name]));
}

function driveOwnShareUrl(item) {
  return driveFirstText(item, ["share_url", "shareUrl"]);
}

// A file without a share URL of its own gets the web application's page of its external id.
export function driveShareUrl(entry, webOrigin) {
  const own = driveOwnShareUrl(entry.item);
  if (own !== null || entry.kind !== "file") return own;
  const externalId = driveFileExternalId(entry.item);
  return externalId === null ? null : `${webOrigin}/show/${encodeURIComponent(externalId)}`;
}

// Tags each object of a list as a folder or a file with its key; the first of equal keys stays.
export function driveTagItems(list, kind) {
  if (!Array.isArray(list)) return [];
  const seen = new Set();
  const out = [];
  for (const item of list) {
    if (item === null || typeof item !== "object") continue;
    const key = kind === "folder" ? driveFolderKey(item) : driveFileKey(item);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ kind, key, item });
  }
  return out;
}

// ---- Page state and what it shows.

export function driveInitialState() {
  return {
    authenticated: false,
    email: "",
    expiresAt: "",
    loading: false,
    view: "drive",
    currentFolderId: null,
    currentFolder: null,
    query: "",
    folderTree: [],
    folders: [],
    sharedFolders: [],
    files: [],
    offline: false,
    lastSyncedAt: null,
    selectedKey: null,
    expandedKeys: new Set(["root"]),
    // What the screens show besides the lists.
    screen: "none",
    loginStatus: { text: "", error: false },
    loginBusy: false,
    banner: null,
  };
}

function driveTime(value) {
  if (value === null || value === undefined || value === "") return Number.NEGATIVE_INFINITY;
  const time = new Date(value).getTime();
  return Number.isFinite(time) ? time : Number.NEGATIVE_INFINITY;
}

export function driveVisibleItems(state) {
  const all = [...state.folders, ...state.files];
  switch (state.view) {
    case "recent":
      // A stable sort: equal dates keep folders before files, in list order.
      return all.sort((a, b) => {
        const older = driveTime(driveItemDate(a.item));
        const newer = driveTime(driveItemDate(b.item));
        return older === newer ? 0 : older < newer ? 1 : -1;
      });
    case "shared":
      return [
        ...state.sharedFolders,
        ...state.files.filter((entry) => driveOwnShareUrl(entry.item) !== null),
      ];
    case "offline": {
      const marked = all.filter((entry) => driveItemOffline(entry.item));
      if (marked.length > 0) return marked;
      return state.offline ? all : [];
    }
    default:
      return all;
  }
}

export function driveSelectedEntry(state) {
  if (state.selectedKey === null) return null;
  return driveVisibleItems(state).find((entry) => entry.key === state.selectedKey) ?? null;
}

export function drivePermissions(state) {
  const open =
    state.authenticated &&
    !state.loading &&
    !state.offline &&
    state.query === "" &&
    state.view === "drive";
  const folder = driveItemPermission(state.currentFolder);
  return {
    upload: open && (folder === "" || folder === "edit" || folder === "admin"),
    createFolder: open && folder === "",
    canDelete: (entry) => open && (driveItemPermission(entry.item) || folder) === "",
  };
}

export function driveParentArgs(state) {
  const folder = state.currentFolder;
  return {
    parentId: driveFirstText(folder, ["id", "uid"]) ?? state.currentFolderId ?? null,
    parentUid: state.currentFolderId ?? driveFolderId(folder) ?? null,
  };
}

export function driveUploadFolderUid(state) {
  return state.currentFolderId ?? driveFirstText(state.currentFolder, ["uid"]) ?? null;
}

function driveCount(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.trunc(value) : 0;
}

// The toast for the counts of an upload: { text, kind }.
export function driveUploadResult(result) {
  const counts = result !== null && typeof result === "object" ? result : {};
  const uploaded = driveCount(counts.uploaded);
  const selected = driveCount(counts.selected) || uploaded + driveCount(counts.failed);
  const failed = Math.max(driveCount(counts.failed), selected - uploaded, 0);
  if (selected === 0) return { text: "アップロードするファイルは選択されませんでした。", kind: "info" };
  if (failed === 0) return { text: `${uploaded} 件のアップロードが完了しました。`, kind: "success" };
  if (uploaded > 0) {
    return { text: `${uploaded} 件をアップロードしました。${failed} 件は失敗しました。`, kind: "error" };
  }
  return { text: `${failed || selected} 件のアップロードに失敗しました。`, kind: "error" };
}

// ---- Formatting.

export function driveErrorText(error) {
  if (typeof error === "string" && error !== "") return error;
  const message = error !== null && typeof error === "object" ? error.message : undefined;
  if (typeof message === "string" && message !== "") return message;
  if (error !== null && error !== undefined) {
    try {
      const text = String(error);
      if (text !== "") return text;
    } catch {
      // An object whose text form throws falls back below.
    }
  }
  return driveFallbackErrorText;
}

export function driveFormatSize(value) {
  const size = value === null || value === undefined || value === "" ? Number.NaN : Number(value);
  if (!Number.isFinite(size) || size <= 0) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let amount = size;
  let unit = 0;
  while (amount >= 1024 && unit < units.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || amount >= 10 ? String(Math.round(amount)) : amount.toFixed(1);
  return `${digits} ${units[unit]}`;
}

function driveFormatDate(value, options) {
  if (value === null || value === undefined || value === "") return "—";
  const date = new Date(value);
  return Number.isFinite(date.getTime()) ? date.toLocaleString("ja-JP", options) : "—";
}

export function driveFormatListDate(value) {
  return driveFormatDate(value, {
    month: "numeric",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function driveFormatSyncDate(value) {
  return driveFormatDate(value, {
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
}

function driveExtension(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : "";
}

export function driveTypeLabel(item) {
  const type = driveItemType(item);
  if (type !== null) {
    if (type.startsWith("application/")) return type.slice("application/".length);
    if (type.startsWith("image/")) return `画像 / ${type.slice("image/".length)}`;
    return type;
  }
  const extension = driveExtension(driveItemName(item));
  return extension === "" ? "ファイル" : `${extension.toUpperCase()} ファイル`;
}

const driveIcons = [
  { icon: "🖼️", type: "image/", extensions: ["png", "jpg", "jpeg", "gif", "webp", "heic", "svg"] },
  { icon: "🎞️", type: "video/", extensions: ["mp4", "mov", "webm", "mkv"] },
  { icon: "🎵", type: "audio/", extensions: ["mp3", "wav", "m4a", "flac"] },
  { icon: "📕", type: "application/pdf", extensions: ["pdf"] },
  { icon: "🗜️", type: null, extensions: ["zip", "rar", "7z", "tar", "gz"] },
];

export function driveItemIcon(entry) {
  if (entry.kind === "folder") return "📁";
  const type = (driveItemType(entry.item) ?? "").toLowerCase();
  const extension = driveExtension(driveItemName(entry.item));
  for (const rule of driveIcons) {
    if ((rule.type !== null && type.startsWith(rule.type)) || rule.extensions.includes(extension)) {
      return rule.icon;
    }
  }
  return "📄";
}

// ---- Texts of the browser screen.

const driveViewTitles = { recent: "最近", shared: "共有", offline: "オフライン" };

export function driveToolbar(state) {
  const inFolder = state.view === "drive" && state.currentFolderId !== null;
  const folderName = state.currentFolder !== null ? driveItemName(state.currentFolder) : null;
  const title = driveViewTitles[state.view] ?? folderName ?? "Pelmora";
  let summary = "読み込み中…";
  if (!state.loading) {
    const items = driveVisibleItems(state);
    const folders = items.filter((entry) => entry.kind === "folder").length;
    summary = `${folders} フォルダ、${items.length - folders} ファイル`;
  }
  return { crumb: inFolder ? "Pelmora ›" : "Pelmora", title, summary };
}

export function driveSyncStatus(state) {
  const synced =
    state.lastSyncedAt === null || state.lastSyncedAt === undefined || state.lastSyncedAt === ""
      ? "同期情報はまだありません。"
      : `最終同期: ${driveFormatSyncDate(state.lastSyncedAt)}`;
  return {
    label: state.offline ? "オフライン" : "オンライン",
    text: state.offline ? `${synced} キャッシュされた情報を表示しています。` : synced,
  };
}

export function driveSelectionLine(state) {
  const entry = driveSelectedEntry(state);
  if (entry === null) return "選択なし";
  const size = entry.kind === "folder" ? "フォルダ" : driveFormatSize(entry.item.file_size);
  return `${driveItemName(entry.item)} — ${size}`;
}

export function driveEmptyState(state) {
  if (state.query !== "") {
    return {
      icon: "⌕",
      title: "検索結果はありません",
      text: `「${state.query}」に一致するファイルやフォルダは見つかりませんでした。`,
      action: false,
    };
  }
  if (state.view === "shared") {
    return {
      icon: "👥",
      title: "共有アイテムはありません",
      text: "共有フォルダまたは共有リンク付きファイルがここに表示されます。",
      action: false,
    };
  }
  if (state.view === "recent") {
    return {
      icon: "🕘",
      title: "最近使った項目はありません",
      text: "ファイルをアップロードまたは開くと、最近の項目として表示されます。",
      action: false,
    };
  }
  if (state.view === "offline") {
    return {
      icon: "📦",
      title: "オフライン項目はありません",
      text: state.offline
        ? "現在はオフラインです。最後に同期された一覧のみ利用できます。"
        : "オフラインで利用できる項目はまだありません。",
      action: false,
    };
  }
  return {
    icon: "📁",
    title: "このフォルダは空です",
    text: "アップロードまたは新規フォルダ作成から始められます。",
    action: true,
  };
}

function driveIsOpenFolder(state, item) {
  const id = driveFolderId(item);
  return id !== null && id === state.currentFolderId;
}

// The folder tree, depth first, as rows: only expanded folders show their children.
export function driveTreeRows(state) {
  const rows = [];
  const walk = (list, depth) => {
    for (const entry of driveTagItems(list, "folder")) {
      const children = Array.isArray(entry.item.children) ? entry.item.children : [];
      const expanded = state.expandedKeys.has(entry.key) || driveIsOpenFolder(state, entry.item);
      rows.push({
        entry,
        depth,
        hasChildren: children.length > 0,
        expanded,
        active: state.view === "drive" && driveIsOpenFolder(state, entry.item),
      });
      if (expanded) walk(children, depth + 1);
    }
  };
  walk(state.folderTree.map((entry) => entry.item), 0);
  return rows;
}

// Indentation steps of a tree row: its depth plus one, at most 8.
export function driveTreeIndent(depth) {
  return Math.min(depth + 1, 8);
}

// ---- The browser's logic.

// `invoke(command, args)` calls a shell command; `ui` draws and asks (see driveDomView);
// `timers` holds setTimeout and clearTimeout.
export function createNativeDrive({ invoke, ui, timers, webOrigin }) {
  const state = driveInitialState();
  let pollTimer = null;
  let searchTimer = null;
  let refreshes = 0;
  // Counts sign-outs: an answer asked for before the last one belongs to the signed-out session.
  let signOuts = 0;

  const render = () => ui.render(state);
  const fail = (error) => ui.toast(driveErrorText(error), "error");
  const permissions = () => drivePermissions(state);

  const stopPolling = () => {
    if (pollTimer !== null) timers.clearTimeout(pollTimer);
    pollTimer = null;
  };

  // Each run schedules the next, so a stopped poll never fires again.
  const startPolling = () => {
    stopPolling();
    let runs = 0;
    const run = () => {
      runs += 1;
      const more = runs < driveTimings.pollMaxRuns;
      pollTimer = more ? timers.setTimeout(run, driveTimings.pollEveryMs) : null;
      void checkSignIn(false);
    };
    pollTimer = timers.setTimeout(run, driveTimings.pollEveryMs);
  };

  const showLogin = (text, error) => {
    state.screen = "login";
    state.loginStatus = { text, error };
    render();
  };

  async function checkSignIn(asked) {
    state.loginStatus = { text: "認証状態を確認しています…", error: false };
    state.banner = null;
    render();
    const session = signOuts;
    let status;
    try {
      status = await invoke("native_auth_status");
    } catch (error) {
      if (session !== signOuts) return;
      state.authenticated = false;
      showLogin(driveErrorText(error), true);
      return;
    }
    if (session !== signOuts) return;
    state.authenticated = Boolean(status?.authenticated);
    state.email = typeof status?.email === "string" ? status.email : "";
    state.expiresAt = status?.expires_at ?? "";
    if (!state.authenticated) {
      showLogin(
        asked
          ? "まだログインが完了していません。認証後、もう一度確認してください。"
          : "ログインして Pelmora を開始してください。",
        false,
      );
      return;
    }
    stopPolling();
    state.screen = "browser";
    render();
    if (asked) ui.toast("ログイン済みです。", "success");
    await refresh();
  }

  async function signIn() {
    state.loginBusy = true;
    state.loginStatus = { text: "ログイン画面を開いています…", error: false };
    render();
    try {
      const answer = await invoke("native_login");
      const started = !(answer !== null && typeof answer === "object" && answer.started === false);
      state.loginStatus = started
        ? { text: "認証を完了してください。完了後、この画面は自動で確認します。", error: false }
        : { text: "ログイン開始を確認できませんでした。", error: true };
      startPolling();
    } catch (error) {
      state.loginStatus = { text: driveErrorText(error), error: true };
    } finally {
      state.loginBusy = false;
      render();
    }
  }

  function resetBrowser() {
    signOuts += 1;
    refreshes += 1; // a refresh still running stores nothing
    stopPolling();
    if (searchTimer !== null) timers.clearTimeout(searchTimer);
    searchTimer = null;
    // The tree keeps what the user expanded.
    Object.assign(state, driveInitialState(), { expandedKeys: state.expandedKeys });
    ui.clearSearch();
  }

  async function signOut() {
    try {
      await invoke("native_logout");
    } catch (error) {
      state.banner = driveErrorText(error);
      render();
      return;
    }
    resetBrowser();
    showLogin("ログアウトしました。", false);
  }

  async function refresh() {
    if (!state.authenticated) return;
    // Only the newest refresh may store its answer: an older one may describe another folder.
    const mine = ++refreshes;
    state.loading = true;
    render();
    try {
      const answer = await invoke("native_get_browser_state", {
        folderUid: state.currentFolderId ?? null,
        query: state.query,
      });
      if (mine !== refreshes) return;
      const data = answer !== null && typeof answer === "object" ? answer : {};
      state.folders = driveTagItems(data.folders, "folder");
      const tree = driveTagItems(data.folder_tree, "folder");
      state.folderTree = tree.length > 0 ? tree : state.folders;
      state.sharedFolders = driveTagItems(data.shared_folders, "folder");
      state.files = driveTagItems(data.files, "file");
      const folder = data.current_folder;
      state.currentFolder = folder !== null && typeof folder === "object" ? folder : null;
      state.offline = Boolean(data.offline);
      state.lastSyncedAt = data.last_synced_at ?? null;
      state.selectedKey = null;
      state.banner = null;
    } catch (error) {
      if (mine !== refreshes) return;
      state.banner = driveErrorText(error);
    }
    state.loading = false;
    render();
  }

  function chooseView(view) {
    state.view = view;
    state.selectedKey = null;
    state.currentFolderId = null;
    state.currentFolder = null;
    return refresh();
  }

  function openFolder(item) {
    const id = driveFolderId(item);
    if (id === null) {
      ui.toast("フォルダ UID が見つかりません。", "error");
      return Promise.resolve();
    }
    state.view = "drive";
    state.currentFolderId = id;
    state.currentFolder = item;
    state.selectedKey = null;
    state.expandedKeys.add(driveFolderKey(item));
    return refresh();
  }

  function toggleFolder(entry) {
    if (state.expandedKeys.has(entry.key)) state.expandedKeys.delete(entry.key);
    else state.expandedKeys.add(entry.key);
    render();
  }

  function treeClick(row, altKey) {
    if (altKey && row.hasChildren) {
      toggleFolder(row.entry);
      return Promise.resolve();
    }
    return openFolder(row.entry.item);
  }

  async function download(entry) {
    const externalId = driveFileExternalId(entry.item, { orId: true });
    if (externalId === null) {
      ui.toast("ファイルの external_id が見つかりません。", "error");
      return;
    }
    const name = driveItemName(entry.item);
    try {
      await invoke("native_download_file", {
        externalId,
        fileName: name,
        downloadUrl: driveFirstText(entry.item, ["download_url", "downloadUrl"]) ?? "",
      });
    } catch (error) {
      fail(error);
      return;
    }
    ui.toast(`${name} をダウンロードします。`, "success");
  }

  function openItem(entry) {
    return entry.kind === "folder" ? openFolder(entry.item) : download(entry);
  }

  async function upload() {
    if (!permissions().upload) return;
    let result;
    try {
      result = await invoke("native_pick_upload", { folderUid: driveUploadFolderUid(state) });
    } catch (error) {
      fail(error);
      return;
    }
    const toast = driveUploadResult(result);
    ui.toast(toast.text, toast.kind);
  }

  async function createFolder() {
    if (!permissions().createFolder) return;
    const answer = ui.prompt("新しいフォルダ名を入力してください");
    const name = typeof answer === "string" ? answer.trim() : "";
    if (name === "") return;
    try {
      await invoke("native_create_folder", { name, ...driveParentArgs(state) });
    } catch (error) {
      fail(error);
      return;
    }
    ui.toast(`「${name}」を作成しました。`, "success");
    await refresh();
  }

  async function deleteSelected() {
    if (ui.editableFocused()) return;
    const entry = driveSelectedEntry(state);
    if (entry === null) return;
    if (!permissions().canDelete(entry)) {
      ui.toast("この場所では削除できません。", "info");
      return;
    }
    if (!ui.confirm(`「${driveItemName(entry.item)}」を削除しますか？`)) return;
    const { parentUid } = driveParentArgs(state);
    let call;
    if (entry.kind === "folder") {
      const id = driveFirstText(entry.item, ["id", "uid"]);
      if (id === null) {
        ui.toast("フォルダ ID が見つかりません。", "error");
        return;
      }
      const folderUid = driveFolderId(entry.item);
      call = ["native_delete_folder", { id, parentUid, folderUid, mode: "cascade" }];
    } else {
      const externalId = driveFileExternalId(entry.item, { orId: true });
      if (externalId === null) {
        ui.toast("ファイルの external_id が見つかりません。", "error");
        return;
      }
      call = ["native_delete_file", { externalId, parentUid }];
    }
    try {
      await invoke(...call);
    } catch (error) {
      fail(error);
      return;
    }
    ui.toast("削除しました。", "success");
    state.selectedKey = null;
    await refresh();
  }

  async function openShare(entry) {
    const url = driveShareUrl(entry, webOrigin);
    if (url === null) {
      ui.toast("共有リンクが見つかりません。", "error");
      return;
    }
    try {
      await invoke("native_open_share_link", { url });
    } catch (error) {
      fail(error);
    }
  }

  function select(key, { focus = false } = {}) {
    state.selectedKey = key;
    render();
    if (focus && key !== null) ui.focusRow(key);
  }

  function moveSelection(step) {
    const items = driveVisibleItems(state);
    if (items.length === 0) return;
    const at = items.findIndex((entry) => entry.key === state.selectedKey);
    const next = at < 0 ? 0 : Math.min(Math.max(at + step, 0), items.length - 1);
    select(items[next].key, { focus: true });
  }

  function openSelected() {
    const entry = driveSelectedEntry(state);
    return entry === null ? Promise.resolve() : openItem(entry);
  }

  function searchChanged() {
    if (searchTimer !== null) timers.clearTimeout(searchTimer);
    searchTimer = timers.setTimeout(() => {
      searchTimer = null;
      state.query = ui.searchText().trim();
      void refresh();
    }, driveTimings.searchDelayMs);
  }

  // A key pressed anywhere on the page; true when the browser took it. `mod` is Command or
  // Control held; `editable` says whether the focus is in an editable element.
  function keyDown({ key, mod, editable }) {
    if (state.screen !== "browser") return false;
    const letter = typeof key === "string" && key.length === 1 ? key.toLowerCase() : key;
    if (mod && letter === "f") {
      ui.focusSearch();
      return true;
    }
    if (editable || state.loading) return false;
    const allowed = permissions();
    if (mod) {
      if (letter === "u") {
        if (allowed.upload) void upload();
        return true;
      }
      if (letter === "n") {
        if (allowed.createFolder) void createFolder();
        return true;
      }
      if (letter === "Backspace") {
        const entry = driveSelectedEntry(state);
        if (entry !== null && allowed.canDelete(entry)) void deleteSelected();
        return true;
      }
      return false;
    }
    switch (key) {
      case " ":
        void openSelected();
        return true;
      case "ArrowDown":
        moveSelection(1);
        return true;
      case "ArrowUp":
        moveSelection(-1);
        return true;
      case "Escape":
        select(null);
        return true;
      default:
        return false;
    }
  }

  function nativeRefresh() {
    return state.authenticated ? refresh() : checkSignIn(true);
  }

  function uploadComplete(event) {
    const payload = event?.payload;
    if (payload !== null && typeof payload === "object" && !Array.isArray(payload)) {
      const toast = driveUploadResult(payload);
      ui.toast(toast.text, toast.kind);
    } else {
      ui.toast("アップロードが完了しました。", "success");
    }
    return refresh();
  }

  // The native menu's entry points.
  const actions = Object.freeze({
    upload: () => (ui.editableFocused() ? Promise.resolve() : upload()),
    createFolder: () => (ui.editableFocused() ? Promise.resolve() : createFolder()),
    refresh: () => refresh(),
    focusSearch: () => {
      if (state.screen === "browser") ui.focusSearch();
    },
    deleteSelected: () => deleteSelected(),
    openSelected: () => openSelected(),
  });

  return {
    state,
    actions,
    checkSignIn,
    signIn,
    signOut,
    refresh,
    chooseView,
    openFolder,
    toggleFolder,
    treeClick,
    openItem,
    upload,
    createFolder,
    deleteSelected,
    openShare,
    select,
    searchChanged,
    keyDown,
    nativeRefresh,
    uploadComplete,
    polling: () => pollTimer !== null,
  };
}

// ---- The DOM view of the page's markup.

function driveEditable(element) {
  if (!element) return false;
  if (element.isContentEditable) return true;
  const tag = String(element.tagName ?? "").toUpperCase();
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

function driveElement(doc, tag, className, text) {
  const element = doc.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

// Draws the state into the page's elements (ids "nd-…") and wires them to `drive` once it is set
// with `attach`. `win` gives prompt, confirm and the timers of the toasts.
export function driveDomView(doc, win, timers) {
  const byId = (id) => {
    const element = doc.getElementById(id);
    if (!element) throw new Error(`the start page has no element #${id}`);
    return element;
  };
  const el = {
    launch: byId("nd-launch"),
    login: byId("nd-login"),
    browser: byId("nd-browser"),
    loginButton: byId("nd-login-button"),
    checkButton: byId("nd-check-button"),
    loginStatus: byId("nd-login-status"),
    account: byId("nd-account"),
    logout: byId("nd-logout"),
    views: {
      drive: byId("nd-view-drive"),
      recent: byId("nd-view-recent"),
      shared: byId("nd-view-shared"),
      offline: byId("nd-view-offline"),
    },
    tree: byId("nd-tree"),
    syncLabel: byId("nd-sync-label"),
    syncText: byId("nd-sync-text"),
    crumb: byId("nd-crumb"),
    title: byId("nd-title"),
    summary: byId("nd-summary"),
    offlineBadge: byId("nd-offline-badge"),
    upload: byId("nd-upload"),
    newFolder: byId("nd-new-folder"),
    refresh: byId("nd-refresh"),
    search: byId("nd-search"),
    banner: byId("nd-banner"),
    bannerText: byId("nd-banner-text"),
    bannerClose: byId("nd-banner-close"),
    table: byId("nd-table"),
    rows: byId("nd-rows"),
    empty: byId("nd-empty"),
    emptyIcon: byId("nd-empty-icon"),
    emptyTitle: byId("nd-empty-title"),
    emptyText: byId("nd-empty-text"),
    emptyUpload: byId("nd-empty-upload"),
    selection: byId("nd-selection"),
    toasts: byId("nd-toasts"),
  };
  let drive = null;
  let rowElements = new Map();

  const button = (className, text, title, onClick) => {
    const element = driveElement(doc, "button", className, text);
    element.type = "button";
    if (title) {
      element.title = title;
      element.setAttribute("aria-label", title);
    }
    element.addEventListener("click", (event) => {
      event.stopPropagation();
      void onClick(event);
    });
    return element;
  };

  function renderTree(state) {
    const items = [];
    const root = driveElement(doc, "button", "nd-tree-item depth-1");
    root.type = "button";
    root.classList.toggle("active", state.view === "drive" && state.currentFolderId === null);
    root.append(
      driveElement(doc, "span", "nd-twisty"),
      driveElement(doc, "span", "nd-tree-icon", "☁️"),
      driveElement(doc, "span", "nd-tree-name", "Pelmora"),
    );
    root.addEventListener("click", () => void drive.chooseView("drive"));
    items.push(root);
    for (const row of driveTreeRows(state)) {
      const item = driveElement(doc, "button", `nd-tree-item depth-${driveTreeIndent(row.depth)}`);
      item.type = "button";
      item.classList.toggle("active", row.active);
      const name = driveItemName(row.entry.item);
      item.title = name;
      const twisty = driveElement(doc, "span", "nd-twisty", row.hasChildren ? "▶" : "");
      twisty.classList.toggle("open", row.hasChildren && row.expanded);
      item.append(
        twisty,
        driveElement(doc, "span", "nd-tree-icon", "📁"),
        driveElement(doc, "span", "nd-tree-name", name),
      );
      if (row.hasChildren) item.setAttribute("aria-expanded", String(row.expanded));
      item.addEventListener("click", (event) => void drive.treeClick(row, Boolean(event.altKey)));
      item.addEventListener("dblclick", () => drive.toggleFolder(row.entry));
      items.push(item);
    }
    el.tree.replaceChildren(...items);
  }

  function renderRows(state, allowed) {
    rowElements = new Map();
    if (state.loading) {
      const placeholders = [];
      for (let i = 0; i < 7; i += 1) {
        const row = driveElement(doc, "tr", "nd-row nd-placeholder");
        for (let c = 0; c < 5; c += 1) row.append(driveElement(doc, "td", "", ""));
        placeholders.push(row);
      }
      el.rows.replaceChildren(...placeholders);
      el.table.hidden = false;
      el.empty.hidden = true;
      return;
    }
    const items = driveVisibleItems(state);
    if (items.length === 0) {
      el.rows.replaceChildren();
      el.table.hidden = true;
      const empty = driveEmptyState(state);
      el.emptyIcon.textContent = empty.icon;
      el.emptyTitle.textContent = empty.title;
      el.emptyText.textContent = empty.text;
      el.emptyUpload.hidden = !(empty.action && allowed.upload);
      el.emptyUpload.disabled = !(empty.action && allowed.upload);
      el.empty.hidden = false;
      return;
    }
    el.table.hidden = false;
    el.empty.hidden = true;
    // The selected row, else the first, is the one the Tab key reaches.
    const selectedShown = items.some((entry) => entry.key === state.selectedKey);
    const focusKey = selectedShown ? state.selectedKey : items[0].key;
    const rows = items.map((entry) => {
      const row = driveElement(doc, "tr", "nd-row");
      const selected = entry.key === state.selectedKey;
      row.classList.toggle("selected", selected);
      row.setAttribute("aria-selected", String(selected));
      row.tabIndex = entry.key === focusKey ? 0 : -1;
      const name = driveItemName(entry.item);
      const nameCell = driveElement(doc, "td", "nd-name");
      const nameText = driveElement(doc, "span", "nd-name-text", name);
      nameText.title = name;
      nameCell.append(driveElement(doc, "span", "nd-icon", driveItemIcon(entry)), nameText);
      const isFolder = entry.kind === "folder";
      const actions = driveElement(doc, "td", "nd-actions");
      actions.append(
        isFolder
          ? button("nd-row-button", "›", "開く", () => drive.openItem(entry))
          : button("nd-row-button", "↓", "ダウンロード", () => drive.openItem(entry)),
      );
      if (driveShareUrl(entry, drive.webOrigin) !== null) {
        const share = () => drive.openShare(entry);
        actions.append(button("nd-row-button", "↗", "共有リンクを開く", share));
      }
      row.append(
        nameCell,
        driveElement(doc, "td", "nd-date", driveFormatListDate(driveItemDate(entry.item))),
        driveElement(doc, "td", "nd-size", isFolder ? "—" : driveFormatSize(entry.item.file_size)),
        driveElement(doc, "td", "nd-type", isFolder ? "フォルダ" : driveTypeLabel(entry.item)),
        actions,
      );
      row.addEventListener("click", () => drive.select(entry.key, { focus: true }));
      row.addEventListener("dblclick", () => void drive.openItem(entry));
      row.addEventListener("keydown", (event) => {
        if (event.key !== "Enter" && event.key !== " ") return;
        event.preventDefault();
        event.stopPropagation();
        void drive.openItem(entry);
      });
      rowElements.set(entry.key, row);
      return row;
    });
    el.rows.replaceChildren(...rows);
  }

  const view = {
    render(state) {
      const allowed = drivePermissions(state);
      el.launch.hidden = state.screen !== "none";
      el.login.hidden = state.screen !== "login";
      el.browser.hidden = state.screen !== "browser";
      el.loginStatus.textContent = state.loginStatus.text;
      el.loginStatus.classList.toggle("error", state.loginStatus.error);
      el.loginButton.disabled = state.loginBusy;
      el.checkButton.disabled = state.loginBusy;
      el.account.textContent = state.authenticated ? state.email || "Pelmora" : "未ログイン";
      el.account.title = state.authenticated ? state.email : "";
      for (const [name, element] of Object.entries(el.views)) {
        element.classList.toggle("active", state.view === name);
      }
      renderTree(state);
      const sync = driveSyncStatus(state);
      el.syncLabel.textContent = sync.label;
      el.syncLabel.classList.toggle("offline", state.offline);
      el.syncText.textContent = sync.text;
      const toolbar = driveToolbar(state);
      el.crumb.textContent = toolbar.crumb;
      el.title.textContent = toolbar.title;
      el.title.title = toolbar.title;
      el.summary.textContent = toolbar.summary;
      el.offlineBadge.hidden = !state.offline;
      el.upload.disabled = !allowed.upload;
      el.newFolder.disabled = !allowed.createFolder;
      el.refresh.disabled = state.loading;
      el.banner.hidden = state.banner === null;
      el.bannerText.textContent = state.banner ?? "";
      renderRows(state, allowed);
      el.selection.textContent = driveSelectionLine(state);
    },
    toast(text, kind) {
      const toast = driveElement(doc, "div", `nd-toast ${kind}`, text);
      toast.setAttribute("role", kind === "error" ? "alert" : "status");
      el.toasts.append(toast);
      timers.setTimeout(() => {
        toast.classList.add("leaving");
        timers.setTimeout(() => toast.remove(), driveTimings.toastFadeMs);
      }, driveTimings.toastVisibleMs);
    },
    prompt: (message) => win.prompt(message),
    confirm: (message) => win.confirm(message),
    focusSearch() {
      el.search.focus();
      el.search.select();
    },
    searchText: () => String(el.search.value ?? ""),
    clearSearch() {
      el.search.value = "";
    },
    focusRow(key) {
      const row = rowElements.get(key);
      if (!row) return;
      row.focus();
      row.scrollIntoView({ block: "nearest" });
    },
    editableFocused: () => driveEditable(doc.activeElement),
  };

  // Wires the page's fixed controls to the browser's logic.
  view.attach = (logic, webOrigin) => {
    drive = { ...logic, webOrigin };
    el.loginButton.addEventListener("click", () => void logic.signIn());
    el.checkButton.addEventListener("click", () => void logic.checkSignIn(true));
    el.logout.addEventListener("click", () => void logic.signOut());
    for (const [name, element] of Object.entries(el.views)) {
      element.addEventListener("click", () => void logic.chooseView(name));
    }
    el.upload.addEventListener("click", () => void logic.upload());
    el.emptyUpload.addEventListener("click", () => void logic.upload());
    el.newFolder.addEventListener("click", () => void logic.createFolder());
    el.refresh.addEventListener("click", () => void logic.refresh());
    el.search.addEventListener("input", () => logic.searchChanged());
    el.bannerClose.addEventListener("click", () => {
      logic.state.banner = null;
      view.render(logic.state);
    });
    doc.addEventListener("keydown", (event) => {
      const taken = logic.keyDown({
        key: event.key,
        mod: Boolean(event.metaKey || event.ctrlKey),
        editable: driveEditable(doc.activeElement),
      });
      if (taken) event.preventDefault();
    });
  };
  return view;
}

// Starts the browser in `win` (platform "macos" only): the native menu's actions, the page's
// listeners, the host events and the first sign-in check. `options.timers` replaces the window's.
export function startNativeDrive(win, builtInWebOrigin, options = {}) {
  const api = win.host_api_global;
  const core = api?.core;
  const invoke =
    typeof core?.invoke === "function"
      ? (command, args) => core.invoke(command, args)
      : () => Promise.reject(driveNoInvokeText);
  const events = api?.event;
  const timers = options.timers ?? {
    setTimeout: (run, ms) => win.setTimeout(run, ms),
    clearTimeout: (id) => win.clearTimeout(id),
  };
  const view = driveDomView(win.document, win, timers);
  const drive = createNativeDrive({ invoke, ui: view, timers, webOrigin: builtInWebOrigin });
  win.PelmoraNativeActions = drive.actions;
  win.document.body?.classList.add("nd-active");
  view.attach(drive, builtInWebOrigin);
  if (typeof events?.listen === "function") {
    Promise.all([
      events.listen("native-refresh", () => void drive.nativeRefresh()),
      events.listen("native-upload-complete", (event) => void drive.uploadComplete(event)),
    ]).catch((error) =>
      view.toast(`ネイティブイベントの監視に失敗しました: ${driveErrorText(error)}`, "error"),
    );
  }
  void drive.checkSignIn(false);
  return drive;
}
