// The lock setting page (settings.html): switches the biometric lock on and off.
import {biometricAvailable, lockEnabled} from "./lock_common.mjs";

export async function lockSettingsLoad(invoke) {
  const setting = await invoke("biometric_get_setting");
  const status = await invoke("biometric_check_status");
  return { enabled: lockEnabled(setting), available: biometricAvailable(status) };
}

// Stores the new choice and reads it back, so the switch shows what the host keeps.
export async function lockSettingsSave(invoke, enabled) {
  await invoke("biometric_set_setting", { enabled: enabled === true });
  return lockEnabled(await invoke("biometric_get_setting"));
}
