// The lock page (auth.html): first run asks whether to lock with the biometric check; later runs
// unlock with it.
import {biometricAvailable, failureText, lockEnabled} from "./lock_common.mjs";

// Which screen the page opens on: "setup", "locked" or "unavailable".
export async function lockPageStart(invoke) {
  const setting = await invoke("biometric_get_setting");
  if (!lockEnabled(setting)) return "setup";
  const status = await invoke("biometric_check_status");
  return biometricAvailable(status) ? "locked" : "unavailable";
}

// First run: store the choice, then mark the setup as done.
export async function lockPageFinishSetup(invoke, enable) {
  await invoke("biometric_set_setting", { enabled: enable === true });
  await invoke("mark_setup_completed");
}

// Asks for the biometric check and, when it passes, tells the host. A refused or failed check
// leaves the page locked; the user may try again.
export async function lockPageUnlock(invoke, reason) {
  let answer;
  try {
    answer = await invoke("biometric_authenticate", { reason });
  } catch (error) {
    return { unlocked: false, error: failureText(error) };
  }
  if (answer === false || answer?.success === false) return { unlocked: false, error: null };
  await invoke("biometric_auth_success");
  return { unlocked: true, error: null };
}
