#pragma once
// What every back end of the host builds the same way, so that a back end keeps only its own
// windows and web views: the application's identity, context, paths, notifications and managed
// state; the page bridge's invoke key, locked permission authority, facility registry, event bus,
// page-command check and the documents its events and answers belong to; the setup hook. A back
// end makes one on the main thread before its first window and answers the App members below
// through it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.h"
#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/host/core/event_facility.h"
#include "src/host/core/menu_events.h"
#include "src/host/core/opener_facility.h"
#include "src/host/core/page_command_check.h"
#include "src/host/core/page_facility.h"
#include "src/host/dialogs.h"
#include "src/host/host_error.h"
#include "src/host/notifications.h"
#include "src/host/paths.h"
#include "src/host/state_store.h"
#include "src/host/tray.h"
#include "src/host/updater/updater_facility.h"

namespace pelmora_desktop::host {

// Who the application is: the configuration's names, the package's where it names none.
struct AppIdentity {
  std::string product_name;
  std::string app_version;
  std::string app_identifier;
};

class AppCore {
 public:
  // What only the back end can supply. The core asks for it while it walks the builder's
  // facilities in their order; a facility with a native half (dialogs, menu, tray, updater) adds
  // its maker here and its case to that walk.
  struct Platform {
    std::unique_ptr<Paths> paths;
    // The OS notifications, made once when the builder has the notification facility. Without
    // it (or without the facility) every show fails with NotRegistered.
    std::move_only_function<std::expected<std::unique_ptr<Notifications>, NotificationError>(
        const AppIdentity& identity)>
        notifications{};
    // Becomes the system's default handler unless one is installed already (tests install theirs
    // first).
    DefaultHandler default_handler{};
    // The process's arguments after the program path, read for a deep link.
    std::vector<std::string> launch_arguments{};
    // The native dialogs, made once when the builder has the dialog facility. Without it (or
    // without the facility) every request completes as cancelled.
    std::move_only_function<std::unique_ptr<Dialogs>()> dialogs{};
    // The back end's own page facilities, registered beside the core's: "window" and "webview",
    // whose commands read the back end's widgets.
    std::vector<std::shared_ptr<PageFacility>> page_facilities{};
    // The tray, made once with the core; it offers nothing to the desktop before its create().
    // Without it every create fails.
    std::move_only_function<std::unique_ptr<Tray>(const AppIdentity& identity,
                                                  MenuEventHandlers& menu_events)>
        tray{};
    // The executable an installed update replaces: the one this process was started from, saved
    // before anything could move it.
    std::filesystem::path executable{};
    // The updater's HTTP side; none: the program's own HTTP client.
    UpdaterFacility::TransportFactory update_transport{};
  };

  static AppIdentity identity_of(const app_context::ApplicationContext& context);

  // Main thread, before any window. Makes the invoke key and the core page facilities, then
  // initialises the builder's facilities in their order; fails with BuildFailed when one of them
  // cannot start, when two facilities share a name, or when the system gives no random bytes.
  static std::expected<std::unique_ptr<AppCore>, HostError> create(
      AppBuilder builder, app_context::ApplicationContext context, Platform platform);

  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // What App answers alike on every back end. Any thread.
  const AppIdentity& identity() const { return identity_; }
  const Paths& paths() const { return *paths_; }
  Notifications& notifications() { return *notifications_; }
  Dialogs& dialogs() { return *dialogs_; }
  EventBus& events() { return events_; }
  StateStore& state() { return state_; }
  // The menu-event handlers that the menu bar and the tray menu both feed.
  MenuEventHandlers& menu_events() { return menu_events_; }
  // Main thread (tray.h).
  Tray& tray() { return *tray_; }
  // App::updater(): the updater facility's create(), or a Setup error without the facility.
  std::expected<std::shared_ptr<Updater>, UpdateError> updater() const;
  // What the application was built from; the back end serves local pages and icons from it.
  app_context::ApplicationContext& context() { return context_; }
  // The configuration's default window icon when its pixels are width x height RGBA; none
  // without one. Any thread.
  const app_context::Image* default_window_icon() const;

  // The live windows by label; a label names one window at a time. Any thread.
  // Whether a window `label` may be made now: not with a default window icon of the wrong shape
  // (BuildFailed), nor under a label that a live window holds (LabelTaken).
  std::expected<void, HostError> may_create_window(std::string_view label) const;
  // Main thread: the back end made `window`, after may_create_window allowed its label.
  void window_created(std::shared_ptr<Window> window);
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;

  // The page bridge, read-only once built. Any thread.
  const std::string& invoke_key() const { return invoke_key_; }
  // Page API scripts for the page's own world of every top frame, in this order.
  const std::vector<std::string_view>& api_scripts() const { return api_scripts_; }
  // Whether the link opener's page-side link handling joins them.
  bool link_handling() const { return link_handling_; }
  // Main thread: checks one request from a page and hands it on (page_command_check.h).
  void handle_page_request(PageRequest request) const;
  // Carries the answer text of one page call (page_answer_text) to the calling page; runs on the
  // main thread.
  using PageReply = std::move_only_function<void(std::string answer_text)>;
  // Main thread: one message that the bridge script of window `label` posted, while that window's
  // web view has `page_url` committed (none when the back end could not read it). A message that
  // is no call, or a call that another document than the committed one stamped (the page navigated
  // meanwhile), is dropped unanswered; any other goes to handle_page_request on behalf of the
  // window's current document, and its answer reaches `reply` while the window still shows it.
  void handle_page_message(App& app, const std::string& label,
                           const std::optional<std::string>& page_url, std::string_view message,
                           PageReply reply) const;

  // Every main-frame document a window commits gets a generation number of its own, never given
  // again. An event delivery or an answer is queued for one and dropped if its window has moved
  // on by the time it would reach the page.
  // Main thread: window `label` committed a new document, which has no page listeners yet.
  void page_committed(std::string_view label);
  // Main thread: window `label` is gone, and its document with it; its label is free again.
  void window_gone(std::string_view label);
  // Any thread: the generation of the document window `label` shows; 0 while it shows none.
  std::uint64_t document(std::string_view label) const;
  // Once, before the first window: page events travel to `app`'s main thread, where `evaluate`
  // hands each to the document of window `label` if that is still the one that listened. The
  // page drops one whose `token` is not its own: the window may have committed another document
  // that the host has not heard of yet.
  using PageEvaluator = std::function<void(const std::string& label, const std::string& token,
                                           const std::string& message)>;
  void deliver_page_events(App& app, PageEvaluator evaluate);
  // The answer to a call from `document` of window `label`: `send` carries it to the page on
  // `app`'s main thread (at once when answered there), if the window still shows that document.
  PageResponder responder_for(App& app, std::string label, std::uint64_t document,
                              PageResponder::Sink send) const;
  const FacilityRegistry& facilities() const { return facilities_; }
  LockedAuthority& authority() { return authority_; }

  // Main thread, when the event loop is ready: runs the setup hook. A failure ends the process
  // through base::fail with "Failed to setup app: " and the hook's text.
  void run_setup(App& app);

 private:
  AppCore(AppBuilder& builder, app_context::ApplicationContext context, std::string invoke_key,
          std::unique_ptr<Paths> paths);
  std::expected<void, HostError> add(std::shared_ptr<PageFacility> facility);
  std::expected<void, HostError> start(Facility facility, Platform& platform);
  bool shows(std::string_view label, std::uint64_t document) const;

  app_context::ApplicationContext context_;
  AppIdentity identity_;
  std::unique_ptr<Paths> paths_;
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<Dialogs> dialogs_;
  StateStore state_;
  SetupHook setup_;
  std::string invoke_key_;
  LockedAuthority authority_;
  FacilityRegistry facilities_;
  CommandHandler command_handler_;
  EventBus events_;
  MenuEventHandlers menu_events_;
  std::optional<std::string> icon_error_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  mutable std::mutex documents_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> documents_;  // window label -> generation
  std::uint64_t last_document_ = 0;
  std::unique_ptr<Tray> tray_;
  std::shared_ptr<UpdaterFacility> updater_;
  std::vector<std::string_view> api_scripts_;
  bool link_handling_ = false;
};

}  // namespace pelmora_desktop::host
