// The upload-settings page (upload-settings.html): shows the files chosen for one upload, takes
// the settings for it and answers the waiting upload with "upload-confirmed" or
// "upload-cancelled". It talks to the host only through the event part of host_api_global.

export const pendingFilesEvent = "pending-upload-info";
export const confirmedEvent = "upload-confirmed";
export const cancelledEvent = "upload-cancelled";

const defaultArchiveName = "archive";
const kib = 1024;
const mib = kib * kib;
const gib = mib * kib;

// Tooltip size in binary steps. Dividing by a power of two is exact, so toFixed rounds the true
// value (halves upward): 1048575 bytes shows as 1024.0 KB.
export function formatFileSize(bytes) {
  if (bytes < kib) return `${bytes} B`;
  if (bytes < mib) return `${(bytes / kib).toFixed(1)} KB`;
  if (bytes < gib) return `${(bytes / mib).toFixed(1)} MB`;
  return `${(bytes / gib).toFixed(2)} GB`;
}

// The entries of a "pending-upload-info" payload as {name, size}; null for a payload that is no
// list at all.
export function pendingFiles(payload) {
  if (!Array.isArray(payload)) return null;
  return payload.map((entry) => ({
                       name: typeof entry?.name === "string" ? entry.name : "",
                       size: Number.isFinite(entry?.size) && entry.size >= 0 ? entry.size : 0,
                     }));
}

export function fileCountText(count) {
  return `${count} 件のファイルを選択中`;
}

export function fileChipTitle(file) {
  return `${file.name} (${formatFileSize(file.size)})`;
}

// The download limit as the browser's integer parser reads it: leading blanks, a sign, then the
// leading digits; no digits read as 0. No range is applied: the upload's reader judges it.
export function readDownloadLimit(text) {
  const value = Number.parseInt(String(text), 10);
  return Number.isNaN(value) ? 0 : value;
}

const localDateTime = /^(\d{4,})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/;

// The deletion date field's local date and time as the UTC text the upload takes:
// {ok: true, value: null} when the field is empty, {ok: true, value: "…Z"}, or {ok: false} when
// the text names no instant that can be written.
export function readDeleteDate(text) {
  if (text === "") return { ok: true, value: null };
  const m = localDateTime.exec(text);
  if (!m) return { ok: false };
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map((part) => Number(part ?? 0));
  const millisecond = Number((m[7] ?? "").padEnd(3, "0"));
  if (year < 1 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) {
    return { ok: false };
  }
  // setFullYear, because the Date constructor maps the years 0 to 99 onto 1900 to 1999.
  const date = new Date(2000, 0, 1, hour, minute, second, millisecond);
  date.setFullYear(year, month - 1, day);
  const sameDay =
      date.getFullYear() === year && date.getMonth() === month - 1 && date.getDate() === day;
  if (Number.isNaN(date.getTime()) || !sameDay) return { ok: false };
  return { ok: true, value: date.toISOString() };
}

// `form` holds what the controls hold: the texts password, zipFileName, downloadLimit, fileName
// and deleteDate, and the switches isEncrypt and zipEnable.

// The labels of the setting chips on the options button, in their fixed order.
export function settingChipLabels(form) {
  const labels = [];
  if (form.password.trim() !== "") labels.push("パスワード");
  if (form.isEncrypt) labels.push("暗号化");
  if (readDownloadLimit(form.downloadLimit) > 0) labels.push("DL回数制限");
  if (form.zipEnable) labels.push("ZIP");
  if (!form.zipEnable && form.fileName.trim() !== "") labels.push("名前変更");
  if (form.deleteDate !== "") labels.push("自動削除");
  return labels;
}

// The "upload-confirmed" payload; `deleteDate` is the converted date or null. The rename goes
// along whatever the ZIP switch says.
export function buildUploadSettings(form, deleteDate) {
  return {
    password: form.isEncrypt ? "" : form.password,
    is_encrypt: form.isEncrypt,
    download_limit_count: readDownloadLimit(form.downloadLimit),
    delete_date: deleteDate,
    zip_enable: form.zipEnable,
    zip_file_name: form.zipFileName.trim() || defaultArchiveName,
    file_name: form.fileName.trim() || null,
  };
}

// The host's event functions, or null when the page runs without the host.
export function hostEvents(win) {
  const events = win.host_api_global?.event;
  if (typeof events?.listen !== "function" || typeof events?.emit !== "function") return null;
  return events;
}

// Wires the page's controls. Names go in as text only (textContent, title), never as markup.
export function startUploadSettingsPage(win, doc) {
  const byId = (id) => doc.getElementById(id);
  const fileCount = byId("file-count");
  const fileList = byId("file-list");
  const toggle = byId("options-toggle");
  const chips = byId("options-chips");
  const chevron = byId("options-chevron");
  const panel = byId("options-panel");
  const encrypt = byId("is-encrypt");
  const zip = byId("zip-enable");
  const zipNameField = byId("zip-name-field");
  const zipName = byId("zip-file-name");
  const password = byId("password");
  const limit = byId("download-limit");
  const renameField = byId("rename-field");
  const rename = byId("file-name");
  const date = byId("delete-date");
  const cancel = byId("btn-cancel");
  const upload = byId("btn-upload");
  const events = hostEvents(win);

  const form = () => ({
    password: password.value,
    isEncrypt: encrypt.checked,
    zipEnable: zip.checked,
    zipFileName: zipName.value,
    downloadLimit: limit.value,
    fileName: rename.value,
    deleteDate: date.value,
  });
  const chip = (text, className) => {
    const element = doc.createElement("span");
    element.className = className;
    element.textContent = text;
    return element;
  };
  const refresh = () => {
    zipNameField.hidden = !zip.checked;
    renameField.hidden = zip.checked;
    chips.replaceChildren();
    for (const label of settingChipLabels(form())) chips.appendChild(chip(label, "setting-chip"));
  };
  const showFiles = (payload) => {
    const files = pendingFiles(payload);
    if (!files) return;
    fileCount.textContent = fileCountText(files.length);
    fileList.replaceChildren();
    for (const file of files) {
      const element = chip(file.name, "file-chip");
      element.title = fileChipTitle(file);
      fileList.appendChild(element);
    }
    refresh();
  };
  const setPanelOpen = (open) => {
    panel.hidden = !open;
    toggle.setAttribute("aria-expanded", String(open));
    chevron.textContent = open ? "⌃" : "⌄";
  };
  const markDate = (invalid) => {
    date.classList.toggle("invalid", invalid);
    if (invalid)
      date.setAttribute("aria-invalid", "true");
    else
      date.removeAttribute("aria-invalid");
  };
  // The page shows no error of its own: a failed emit leaves the dialog to be closed by hand.
  const emit = (...nameAndPayload) => {
    events?.emit(...nameAndPayload).catch(() => {});
  };

  events?.listen(pendingFilesEvent, (event) => showFiles(event?.payload)).catch(() => {});

  toggle.addEventListener("click", () => setPanelOpen(panel.hidden));
  password.addEventListener("input", () => {
    if (password.value !== "") encrypt.checked = false;
    encrypt.disabled = password.value !== "";
    refresh();
  });
  encrypt.addEventListener("change", () => {
    if (encrypt.checked) password.value = "";
    password.disabled = encrypt.checked;
    refresh();
  });
  zip.addEventListener("change", refresh);
  limit.addEventListener("input", refresh);
  rename.addEventListener("input", refresh);
  for (const type of ["input", "change"]) {
    date.addEventListener(type, () => {
      markDate(false);
      refresh();
    });
  }

  upload.addEventListener("click", () => {
    // A half-typed date reads as an empty value; it must not go out as "never delete".
    const deleteDate = date.validity?.badInput ? { ok: false } : readDeleteDate(date.value);
    if (!deleteDate.ok) {
      setPanelOpen(true);
      markDate(true);
      date.focus();
      return;
    }
    emit(confirmedEvent, buildUploadSettings(form(), deleteDate.value));
    upload.disabled = true;
    cancel.disabled = true;
  });
  cancel.addEventListener("click", () => emit(cancelledEvent));

  refresh();
}
