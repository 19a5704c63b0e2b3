#pragma once
// The page bridge of the GTK back end: a reply-capable script-message channel in an isolated
// script world, reached only by the host's bridge script in top frames; the API scripts in the
// page's world; calls handed to the host's command check; events carried to pages.
// Main thread only, except deliver_event (any thread).

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/host/page_command_check.h"

namespace pelmora_desktop::host::gtk {

class AppGtk;
class WindowGtk;

class BridgeGtk {
 public:
  struct Settings {
    std::string invoke_key;
    std::vector<std::string_view> api_scripts;  // run in this order after the bridge
    bool link_handling = false;                 // the link opener's page-side link handling
  };

  BridgeGtk(AppGtk& app, Settings settings, const PageCommandCheck& check);

  // Main thread, while a window is built: the channel, the bridge script and the page scripts go
  // into its content manager before any script of the window's own.
  void install(WebKitUserContentManager* scripts, WindowGtk& window);

  // Any thread: hands one event message to the current document of window `label`, if any.
  void deliver_event(const std::string& label, std::string message);

  // The isolated world of the bridge script.
  static constexpr const char* world_name = "pelmora-bridge";

 private:
  static gboolean message_received(WebKitUserContentManager* scripts, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data);
  void handle(WindowGtk& window, JSCValue* value, WebKitScriptMessageReply* reply);

  AppGtk& app_;
  std::string bridge_script_;
  Settings settings_;
  const PageCommandCheck& check_;
};

}  // namespace pelmora_desktop::host::gtk
