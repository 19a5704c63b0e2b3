/*
 * Carries messages from a window's page to the host core, and answers and events back. install()
 * prepares a window's content manager with the channel and the scripts. Each later message enters
 * through message_received(), which finds its window again, and handle(), which gives the core the
 * text, the page's URL and a function for the answer. That function shares ownership of a
 * ReplySlot, so an answer can come after the signal handler has returned. Events take the other
 * way: deliver_event() evaluates a call in the bridge's script world.
 */
#include "src/host/gtk/bridge_gtk.h"

#include <nlohmann/json.hpp>

#include "src/host/gtk/app_gtk.h"
#include "src/host/gtk/callback_guard.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/window_gtk.h"
#include "src/host/page_scripts/page_scripts.h"

namespace pelmora_desktop::host::gtk {
namespace {

constexpr const char* channel_name = "pelmora_bridge";

// Owned by the signal connection, whose destroy notify deletes it. The weak pointer keeps the
// connection from holding the window; the bridge is a plain pointer and must outlive the
// connection.
struct ConnectionData {
  BridgeGtk* bridge;
  std::weak_ptr<WindowGtk> window;
};

// One pending answer: WebKit's reply object and the script context it belongs to. Touched only
// on the main thread.
class ReplySlot {
 public:
  // Takes its own reference to both objects, since those passed to the signal handler are only
  // borrowed for the call.
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplySlot() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    // The reply call does not take over our reference to the value.
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Sends an answer text on the main thread.
AppCore::PageReply reply_sink(AppGtk& app, WebKitScriptMessageReply* reply, JSCContext* context) {
  // The last owner may be a runtime worker; the slot still goes away on the main thread.
  std::shared_ptr<ReplySlot> slot(new ReplySlot(reply, context), [&app](ReplySlot* raw) {
    if (is_main_thread()) {
      delete raw;
    } else {
      // `app` is captured by reference, so it must outlive every copy of the reply function.
      app.post_to_main([raw] { delete raw; });
    }
  });
  // Sends directly, without a hop: the function must be called on the main thread, though its
  // copies may be dropped on any.
  return [slot](std::string answer_text) { slot->send(answer_text); };
}

}  // namespace

std::string BridgeGtk::window_label_script(const std::string& label) {
  std::string script(page::window_label_script);
  const auto at = script.find(page::window_label_placeholder);
  // The first placeholder is replaced by a complete JSON literal, quotes included: the label a"b
  // goes in as "a\"b". Bytes that are not valid UTF-8 become replacement characters instead of
  // throwing.
  if (at != std::string::npos) {
    // ASCII only, so U+2028 and the like stay escapes inside the literal.
    script.replace(
        at, page::window_label_placeholder.size(),
        nlohmann::json(label).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  }
  return script;
}

// The key is filled in once here; install() then adds the same text to each window.
BridgeGtk::BridgeGtk(AppGtk& app, const AppCore& core) : app_(app), core_(core) {
  bridge_script_ = std::string(page::bridge_script);
  const auto at = bridge_script_.find(page::invoke_key_placeholder);
  if (at != std::string::npos) {
    bridge_script_.replace(at, page::invoke_key_placeholder.size(),
                           nlohmann::json(core_.invoke_key()).dump());
  }
}

void BridgeGtk::install(WebKitUserContentManager* scripts, WindowGtk& window) {
  assert_main_thread();
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, channel_name,
                                                                         world_name);
  // The window must already be owned by a shared_ptr: otherwise the weak pointer is empty and each
  // of its messages is ignored.
  auto* data = new ConnectionData{this, window.weak_from_this()};
  g_signal_connect_data(
      scripts, (std::string("script-message-with-reply-received::") + channel_name).c_str(),
      G_CALLBACK(&BridgeGtk::message_received), data,
      [](gpointer p, GClosure*) { delete static_cast<ConnectionData*>(p); }, GConnectFlags{});

  // A null `world` means the page's own world. The null lists set no URL limits, and the content
  // manager keeps its own reference to the script.
  auto add = [scripts](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);
  };
  add(bridge_script_, world_name);
  // Added ahead of the API scripts, which run in the same world and so find the label already set.
  add(window_label_script(window.label()), nullptr);
  for (std::string_view source : core_.api_scripts()) add(std::string(source), nullptr);
  if (core_.link_handling()) add(std::string(page::link_handling_script), nullptr);
}

gboolean BridgeGtk::message_received(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  return guarded("bridge script message", [&]() -> gboolean {
    auto* connection = static_cast<ConnectionData*>(data);
    // The lock keeps the window object in existence until handle() returns, even if the message
    // leads to its closing.
    auto window = connection->window.lock();
    // Returning TRUE without an answer leaves the call unanswered.
    if (!window || !window->alive()) return TRUE;
    connection->bridge->handle(*window, value, reply);
    return TRUE;
  });
}

void BridgeGtk::handle(WindowGtk& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  assert_main_thread();
  if (!jsc_value_is_string(value)) return;
  gchar* raw = jsc_value_to_string(value);
  const std::string message(raw);
  g_free(raw);
  // The URL is taken from the web view, not from the message, so the page's script has no say in
  // what the core is told.
  auto page_url = window.web_view().url();
  core_.handle_page_message(app_, window.label(),
                            page_url ? std::optional(std::move(*page_url)) : std::nullopt, message,
                            reply_sink(app_, reply, jsc_value_get_context(value)));
}

void BridgeGtk::deliver_event(const std::string& label, const std::string& token,
                              const std::string& message) {
  assert_main_thread();
  auto window = app_.window_gtk(label);
  if (!window || !window->alive()) return;
  // The && makes this a no-op in a document where the bridge function is not defined. Both
  // arguments are ASCII-only JSON strings, so their content cannot end the literal early.
  const auto script = "window.__pelmoraDeliverEvent && window.__pelmoraDeliverEvent(" +
                      nlohmann::json(token).dump(-1, ' ', true) + ", " +
                      nlohmann::json(message).dump(-1, ' ', true) + ");";
  if (WebKitWebView* view = window->web_view_gtk().widget()) {
    // Must name the bridge's world, as a function defined there is invisible from the page's. With
    // no callback, the result and any script error go unreported.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        world_name, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace pelmora_desktop::host::gtk
