// Shared by the lock pages of the mobile edition (auth.html, settings.html): reading the answers
// of the biometric commands and calling them through the host's page API.

// The host's invoke function, or null when the page runs without the host.
export function hostInvoke(win) {
  const invoke = win.host_api_global?.core?.invoke;
  return typeof invoke === "function" ? invoke.bind(win.host_api_global.core) : null;
}

// The setting answers either a flag or an object carrying `enabled`.
export function lockEnabled(answer) {
  return answer === true || answer?.enabled === true;
}

// The status answers either a flag or an object carrying `available`.
export function biometricAvailable(answer) {
  return answer === true || answer?.available === true;
}

// The text a rejected command gives, for the page's error line.
export function failureText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}
