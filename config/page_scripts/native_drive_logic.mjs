// The "Native Drive" browser's logic: its state, the shell commands, the sign-in poll and the
// search delay. It draws and asks through a small view interface (native_drive_view.mjs gives the
// page's own).
import {driveErrorText, driveFileExternalId, driveFirstText, driveFolderId, driveFolderKey, driveInitialState, driveItemName, driveParentArgs, drivePermissions, driveSelectedEntry, driveShareUrl, driveTagItems, driveTimings, driveUploadFolderUid, driveUploadResult, driveVisibleItems} from "./native_drive_readings.mjs";

// `invoke(command, args)` calls a shell command; `ui` draws and asks (see driveDomView);
// `timers` holds setTimeout and clearTimeout.
export function createNativeDrive({invoke, ui, timers, webOrigin}) {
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
          asked ? "まだログインが完了していません。認証後、もう一度確認してください。" :
                  "ログインして Pelmora を開始してください。",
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
      state.loginStatus = started ?
          { text: "認証を完了してください。完了後、この画面は自動で確認します。", error: false } :
          { text: "ログイン開始を確認できませんでした。", error: true };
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
    refreshes += 1;  // a refresh still running stores nothing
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
    if (state.expandedKeys.has(entry.key))
      state.expandedKeys.delete(entry.key);
    else
      state.expandedKeys.add(entry.key);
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
