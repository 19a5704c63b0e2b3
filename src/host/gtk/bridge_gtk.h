#pragma once
// The page bridge of the GTK back end: a reply-capable script-message channel in an isolated
// script world, reached only by the host's bridge script in top frames; the API scripts in the
// page's world; each message handed with the committed URL to the host core
// (AppCore::handle_page_message); events carried to pages. Main thread only.

#include <webkit2/webkit2.h>

#include <string>

#include "src/host/core/app_core.h"

namespace pelmora_desktop::host::gtk {

class AppGtk;
class WindowGtk;

class BridgeGtk {
 public:
  // The invoke key, the page scripts and the command check come from `core`, which must outlive
  // the bridge.
  BridgeGtk(AppGtk& app, const AppCore& core);

  // Main thread, while a window is built: the channel, the bridge script, the window's label and
  // the page scripts go into its content manager before any script of the window's own.
  void install(WebKitUserContentManager* scripts, WindowGtk& window);

  // The page-world script that fixes window.__PELMORA_WINDOW_LABEL to `label`. Any thread.
  static std::string window_label_script(const std::string& label);

  // Hands one event message to the current document of window `label`, which takes it only when
  // `token` is its own.
  void deliver_event(const std::string& label, const std::string& token,
                     const std::string& message);

  // The isolated world of the bridge script.
  static constexpr const char* world_name = "pelmora-bridge";

 private:
  static gboolean message_received(WebKitUserContentManager* scripts, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data);
  void handle(WindowGtk& window, JSCValue* value, WebKitScriptMessageReply* reply);

  AppGtk& app_;
  const AppCore& core_;
  std::string bridge_script_;
};

}  // namespace pelmora_desktop::host::gtk
