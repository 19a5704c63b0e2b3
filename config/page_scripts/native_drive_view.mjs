// The "Native Drive" browser's DOM view of the start page's markup, and its start in the page's
// window.
import {createNativeDrive} from "./native_drive_logic.mjs";
import {driveEmptyState, driveErrorText, driveFormatListDate, driveFormatSize, driveItemDate, driveItemIcon, driveItemName, driveNoInvokeText, drivePermissions, driveSelectionLine, driveShareUrl, driveSyncStatus, driveTimings, driveToolbar, driveTreeIndent, driveTreeRows, driveTypeLabel, driveVisibleItems} from "./native_drive_readings.mjs";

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
          isFolder ? button("nd-row-button", "›", "開く", () => drive.openItem(entry)) :
                     button("nd-row-button", "↓", "ダウンロード", () => drive.openItem(entry)),
      );
      if (driveShareUrl(entry, drive.webOrigin) !== null) {
        const share = () => drive.openShare(entry);
        actions.append(button("nd-row-button", "↗", "共有リンクを開く", share));
      }
      row.append(
          nameCell,
          driveElement(doc, "td", "nd-date", driveFormatListDate(driveItemDate(entry.item))),
          driveElement(
              doc, "td", "nd-size", isFolder ? "—" : driveFormatSize(entry.item.file_size)),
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
    drive = {...logic, webOrigin };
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
  const invoke = typeof core?.invoke === "function" ?
      (command, args) => core.invoke(command, args) :
      () => Promise.reject(driveNoInvokeText);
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
    Promise
        .all([
          events.listen("native-refresh", () => void drive.nativeRefresh()),
          events.listen("native-upload-complete", (event) => void drive.uploadComplete(event)),
        ])
        .catch(
            (error) => view.toast(
                `ネイティブイベントの監視に失敗しました: ${driveErrorText(error)}`, "error"),
        );
  }
  void drive.checkSignIn(false);
  return drive;
}
