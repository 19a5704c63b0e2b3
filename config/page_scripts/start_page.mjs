// Boot of the start page (index.html). On every platform but macOS the page hands window "main"
// over to the service's web application at once; a replacement, so that going back never lands
// on the start page again.

// Reads the boot values the host's platform script put on the window; a missing (or empty)
// value falls back as if the host had not set it.
export function startPageBootValues(win, builtInWebOrigin) {
  const platform = typeof win.__PELMORA_APP_PLATFORM === "string" ? win.__PELMORA_APP_PLATFORM : "";
  const origin = win.__PELMORA_WEB_ORIGIN;
  // An empty origin would make location.replace reload this very page, over and over.
  const webOrigin = typeof origin === "string" && origin !== "" ? origin : builtInWebOrigin;
  return { platform, webOrigin };
}

// Returns true when the page handed over to the web application.
export function startPageBoot(win, builtInWebOrigin) {
  const { platform, webOrigin } = startPageBootValues(win, builtInWebOrigin);
  if (platform === "macos") {
    return false;
  }
  win.location.replace(webOrigin);
  return true;
}
