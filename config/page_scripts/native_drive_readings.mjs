// The "Native Drive" file browser of the start page (index.html), its readings: items as the
// commands send them, the page state and the texts it shows, all pure. The start page runs the
// browser only on platform "macos", whose shell answers the native drive commands; on every other
// platform the page hands over to the web application first and nothing here runs.
//
// The browser is three modules, inlined in this order: these readings, the logic
// (native_drive_logic.mjs) and the DOM view (native_drive_view.mjs). Names, e-mail addresses and
// error texts only ever go in as text.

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

export function driveFirstText(item, names) {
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
export function driveFileExternalId(item, {orId = false} = {}) {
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
  const open = state.authenticated && !state.loading && !state.offline && state.query === "" &&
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
  if (selected === 0)
    return { text: "アップロードするファイルは選択されませんでした。", kind: "info" };
  if (failed === 0)
    return { text: `${uploaded} 件のアップロードが完了しました。`, kind: "success" };
  if (uploaded > 0) {
    return {
      text: `${uploaded} 件をアップロードしました。${failed} 件は失敗しました。`,
      kind: "error"
    };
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
  {
    icon: "🖼️",
    type: "image/",
    extensions: ["png", "jpg", "jpeg", "gif", "webp", "heic", "svg"]
  },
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

const driveViewTitles = {
  recent: "最近",
  shared: "共有",
  offline: "オフライン"
};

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
      state.lastSyncedAt === null || state.lastSyncedAt === undefined || state.lastSyncedAt === "" ?
      "同期情報はまだありません。" :
      `最終同期: ${driveFormatSyncDate(state.lastSyncedAt)}`;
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
      text: state.offline ? "現在はオフラインです。最後に同期された一覧のみ利用できます。" :
                            "オフラインで利用できる項目はまだありません。",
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
