#include "src/host/core/app_core.h"

#include <system_error>
#include <thread>
#include <utility>

#include "src/base/failure/failure.h"
#include "src/base/log/log.h"
#include "src/host/core/app_facility.h"
#include "src/host/core/deep_link_facility.h"
#include "src/host/core/invoke_key.h"
#include "src/host/core/notification_facility.h"
#include "src/host/core/page_origin.h"
#include "src/host/core/updater_commands.h"
#include "src/host/updater/http_update_transport.h"

namespace pelmora_desktop::host {
namespace {

HostError build_failed(std::string message) {
  return HostError{HostError::Code::BuildFailed, std::move(message)};
}

// Stands in when the notification facility was not registered.
class AbsentNotifications final : public Notifications {
 public:
  // Completes inline on the caller's thread, before show() returns; an empty `done` is allowed.
  void show(Notification, Done done) override {
    if (done) {
      done(std::unexpected(NotificationError{NotificationError::Code::NotRegistered,
                                             "the notification facility is not registered"}));
    }
  }
};

// Stands in when the dialog facility was not registered: nothing is shown, and each completion
// runs on a thread of its own as if the user had cancelled.
class AbsentDialogs final : public Dialogs {
 public:
  void pick_files(FilePickerRequest, FilePickerCompletion completion) override {
    complete([completion = std::move(completion)]() mutable {
      if (completion) completion(std::nullopt);
    });
  }
  void show_message(MessageDialogRequest, MessageDialogCompletion completion) override {
    complete([completion = std::move(completion)]() mutable {
      if (completion) completion(false);
    });
  }

 private:
  // The thread is detached and nothing joins it, so a job must own all it uses; that is why the
  // completions are moved into their jobs.
  static void complete(std::move_only_function<void()> job) {
    try {
      std::thread(std::move(job)).detach();
    } catch (const std::system_error& error) {
      base::fail(std::string("a dialog thread could not be started: ") + error.what());
    }
  }
};

// Stands in when the back end has no tray.
class AbsentTray final : public Tray {
 public:
  std::expected<void, HostError> create(TrayIconSettings) override {
    return std::unexpected(
        HostError{HostError::Code::OperationFailed, "this platform offers no tray"});
  }
  bool registered() const override { return false; }
};

// The program's HTTP client, made afresh for each updater.
std::expected<std::shared_ptr<UpdateTransport>, std::string> http_update_transport() {
  auto transport = HttpUpdateTransport::create();
  if (!transport) return std::unexpected(std::move(transport.error()));
  return std::shared_ptr<UpdateTransport>(std::move(*transport));
}

}  // namespace

// The configuration wins over the package's own name and version; the identifier has no such
// fallback.
AppIdentity AppCore::identity_of(const app_context::ApplicationContext& context) {
  const auto& configuration = context.configuration;
  return AppIdentity{
      .product_name = configuration.product_name.value_or(std::string(context.package_info.name)),
      .app_version = configuration.app_version.value_or(context.package_info.version.to_string()),
      .app_identifier = configuration.app_identifier,
  };
}

// The initialisers read context_ and not `context`, which has been moved from, so context_ has to
// be declared before the members built from it. The authority is moved out of context_ as well:
// use authority_ from here on. The setup hook leaves the builder here, but its facility list
// stays, and create() still reads it.
AppCore::AppCore(AppBuilder& builder, app_context::ApplicationContext context,
                 std::string invoke_key, std::unique_ptr<Paths> paths)
    : context_(std::move(context)),
      identity_(identity_of(context_)),
      paths_(std::move(paths)),
      setup_(builder.take_setup()),
      invoke_key_(std::move(invoke_key)),
      authority_(std::move(context_.permission_authority)),
      command_handler_(builder.commands()) {
  if (const auto& scripts = context_.global_api_scripts) {
    api_scripts_.assign(scripts->begin(), scripts->end());
  }
  if (const auto& icon = context_.default_window_icon) {
    // A 32 x 32 icon needs 32 * 32 * 4 = 4096 bytes; the product is worked out in std::size_t. A
    // mismatch is only recorded here, as a constructor has no result to return, and
    // may_create_window reports it.
    if (icon->width == 0 || icon->height == 0 ||
        icon->rgba().size() != std::size_t{icon->width} * icon->height * 4) {
      icon_error_ = "the default window icon is not width x height RGBA pixels";
    }
  }
}

// Null both for no icon and for one that failed the constructor's test. The pointer refers into
// context_, so it must not outlive this object.
const app_context::Image* AppCore::default_window_icon() const {
  const auto& icon = context_.default_window_icon;
  return icon && !icon_error_ ? &*icon : nullptr;
}

// An icon error refuses every label. A free label is not reserved: the lock ends with this call
// and window_created overwrites an existing entry, so no other creation may come between the check
// and the registration.
std::expected<void, HostError> AppCore::may_create_window(std::string_view label) const {
  if (icon_error_) return std::unexpected(build_failed(*icon_error_));
  std::scoped_lock lock(windows_mutex_);
  if (windows_.contains(label)) {
    return std::unexpected(
        HostError{HostError::Code::LabelTaken,
                  "a window with the label \"" + std::string(label) + "\" already exists"});
  }
  return {};
}

void AppCore::window_created(std::shared_ptr<Window> window) {
  // Copied out before the window is moved into the map, and before the lock, so label() is not
  // called under windows_mutex_.
  std::string label = window->label();
  std::scoped_lock lock(windows_mutex_);
  windows_.insert_or_assign(std::move(label), std::move(window));
}

std::shared_ptr<Window> AppCore::window(std::string_view label) const {
  std::scoped_lock lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// A snapshot: callers can walk it without the lock, and its shared pointers keep each window
// object alive even if window_gone removes the entry meanwhile.
std::vector<std::shared_ptr<Window>> AppCore::windows() const {
  std::scoped_lock lock(windows_mutex_);
  std::vector<std::shared_ptr<Window>> windows;
  for (const auto& [label, window] : windows_) windows.push_back(window);
  return windows;
}

std::expected<std::unique_ptr<AppCore>, HostError> AppCore::create(
    AppBuilder builder, app_context::ApplicationContext context, Platform platform) {
  // The invoke key exists before any window, so every bridge script carries it.
  std::unique_ptr<AppCore> core(
      new AppCore(builder, std::move(context), generate_invoke_key(), std::move(platform.paths)));

  // Registered whatever the builder asked for. These, the platform's and the builder's facilities
  // share one set of names, so the first name met twice ends the build, and the half-built core is
  // destroyed on return.
  for (auto facility :
       {make_app_facility(), make_event_facility(core->events_),
        make_facility_without_commands("image"), make_facility_without_commands("menu"),
        make_path_facility(), make_facility_without_commands("resources"),
        make_facility_without_commands("tray")}) {
    if (auto added = core->add(std::move(facility)); !added) return std::unexpected(added.error());
  }
  for (auto& facility : platform.page_facilities) {
    if (auto added = core->add(std::move(facility)); !added) return std::unexpected(added.error());
  }
  for (Facility facility : builder.facilities()) {
    if (auto started = core->start(facility, platform); !started) {
      return std::unexpected(started.error());
    }
  }
  // Tested on the pointers and not on the builder's list, because a facility can be registered on
  // a platform that has no factory for it. This has to follow the loop above, which sets them.
  if (!core->notifications_) core->notifications_ = std::make_unique<AbsentNotifications>();
  if (!core->dialogs_) core->dialogs_ = std::make_unique<AbsentDialogs>();
  core->tray_ = platform.tray ? platform.tray(core->identity_, core->menu_events_)
                              : std::make_unique<AbsentTray>();
  if (platform.default_handler.open_url || platform.default_handler.reveal_item) {
    set_default_handler_if_unset(std::move(platform.default_handler));
  }
  return core;
}

// One facility of the builder, in the builder's order.
std::expected<void, HostError> AppCore::start(Facility facility, Platform& platform) {
  switch (facility) {
    case Facility::Notifications: {
      // Without a platform factory the pointer stays null for create() to fill, and the page
      // facility is registered all the same.
      if (platform.notifications) {
        auto notifications = platform.notifications(identity_);
        if (!notifications) {
          return std::unexpected(build_failed("notifications: " + notifications.error().message));
        }
        notifications_ = std::move(*notifications);
      }
      return add(make_notification_facility());
    }
    case Facility::Log: {
      // Platform::paths must be set when the builder asks for the log. A product named "Foo" logs
      // to "Foo.log" in this folder.
      auto folder = paths_->app_log_dir();
      if (!folder) return std::unexpected(build_failed("log: " + folder.error().message));
      auto started = log::init(log::LogSettings{*folder / (identity_.product_name + ".log")});
      if (!started) return std::unexpected(build_failed("log: " + started.error().message));
      return add(make_facility_without_commands("log"));
    }
    case Facility::Opener:
      link_handling_ = true;
      return add(make_opener_facility(authority_));
    case Facility::DeepLink: {
      auto schemes =
          deep_link_schemes(app_context::facility_entry(context_.configuration, "deep-link"));
      if (!schemes) return std::unexpected(build_failed(schemes.error()));
      // The launch arguments are looked at once, here, against the configured schemes, which is
      // why those are read first.
      return add(
          make_deep_link_facility(deep_link_from_launch(platform.launch_arguments, *schemes)));
    }
    case Facility::Dialog:
      // Native code asks for dialogs through App::dialogs(); no page is granted a command here.
      if (platform.dialogs) dialogs_ = platform.dialogs();
      return add(make_facility_without_commands("dialog"));
    case Facility::Updater: {
      auto settings =
          read_updater_settings(app_context::facility_entry(context_.configuration, "updater"));
      if (!settings) return std::unexpected(build_failed("updater: " + settings.error()));
      auto transport = platform.update_transport
                           ? std::move(platform.update_transport)
                           : UpdaterFacility::TransportFactory(&http_update_transport);
      // One object serves both sides: updater() makes updaters from it for native code, and the
      // page facility shares it.
      updater_ =
          std::make_shared<UpdaterFacility>(std::move(*settings), context_.package_info.version,
                                            platform.executable, std::move(transport));
      return add(make_updater_page_facility(updater_));
    }
  }
  // Each case above returns, so only a value outside the enumerators gets here.
  return {};
}

std::expected<std::shared_ptr<Updater>, UpdateError> AppCore::updater() const {
  // Only start() sets updater_, so null means that the builder did not ask for the facility.
  if (!updater_) {
    return std::unexpected(
        UpdateError{UpdateError::Code::Setup, "the updater facility is not registered"});
  }
  return updater_->create();
}

std::expected<void, HostError> AppCore::add(std::shared_ptr<PageFacility> facility) {
  // Copied first, since the facility is moved away before the error text needs its name.
  const std::string name = facility->name();
  if (!facilities_.add(std::move(facility))) {
    return std::unexpected(build_failed("two facilities are named \"" + name + "\""));
  }
  return {};
}

// Compares no documents itself; for calls that arrive as messages, handle_page_message has done so
// already.
void AppCore::handle_page_request(PageRequest request) const {
  host::handle_page_request(
      PageCommandCheck{
          .authority = authority_,
          .invoke_key = invoke_key_,
          .facilities = facilities_,
          .command_handler = command_handler_,
      },
      std::move(request));
}

void AppCore::handle_page_message(App& app, const std::string& label,
                                  const std::optional<std::string>& page_url,
                                  std::string_view message, PageReply reply) const {
  // Text that does not read as a call is dropped without running `reply`, and so is a call whose
  // stamp does not match below.
  auto call = read_page_call(message);
  if (!call) return;
  // The check reads the committed URL, never the message's; the stamp only tells whether the
  // document that called is still the one committed.
  if (!page_url || !stamp_matches_page(call->stamp_url, *page_url)) {
    log::logger("pelmora_desktop::host")
        ->debug("page call dropped: its document is no longer the one committed in window {}",
                label);
    return;
  }
  // The number is taken now and travels with the request, so a late answer is held against the
  // document that called and not against whichever one is committed by then.
  const PageDocument document{this->document(label), std::move(call->document_token)};
  handle_page_request(PageRequest{
      .command = std::move(call->command),
      .page_url = *page_url,
      .invoke_key = std::move(call->invoke_key),
      .arguments = std::move(call->arguments),
      .window_label = label,
      .webview_label = label,
      .document = document,
      .app = &app,
      .responder = responder_for(app, label, document.generation,
                                 [reply = std::move(reply)](PageAnswer answer) mutable {
                                   reply(page_answer_text(answer));
                                 }),
  });
}

// The counter is shared by all windows: if it stands at 4, the next commit in any window gets 5,
// and whatever was meant for 4 no longer passes shows(). A window reopened under an old label
// therefore does not take up its predecessor's number. The inner scope releases documents_mutex_
// before events_ is called, so that call is made without the lock.
void AppCore::page_committed(std::string_view label) {
  {
    std::scoped_lock lock(documents_mutex_);
    documents_.insert_or_assign(std::string(label), ++last_document_);
  }
  events_.forget_pages(label);
}

// The document number goes first, so answers and events still queued for the window's last page
// fail shows() when their turn comes.
void AppCore::window_gone(std::string_view label) {
  {
    std::scoped_lock lock(documents_mutex_);
    if (auto it = documents_.find(label); it != documents_.end()) documents_.erase(it);
  }
  events_.forget_pages(label);
  std::scoped_lock lock(windows_mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

// Returns 0 when no document is noted for the label.
std::uint64_t AppCore::document(std::string_view label) const {
  std::scoped_lock lock(documents_mutex_);
  auto it = documents_.find(label);
  return it == documents_.end() ? 0 : it->second;
}

bool AppCore::shows(std::string_view label, std::uint64_t document) const {
  return this->document(label) == document;
}

// Messages are posted even from the main thread; as that queue is first in, first out, they reach
// the page in the order they were posted. Both lambdas hold `this` and `app`, so the core has to
// outlive the sink and the work it queued.
void AppCore::deliver_page_events(App& app, PageEvaluator evaluate) {
  events_.set_page_sink([this, &app, evaluate = std::move(evaluate)](const std::string& label,
                                                                     const PageDocument& document,
                                                                     std::string message) {
    // Checked where the page is reached: the window may commit another document meanwhile.
    app.post_to_main([this, evaluate, label, document, message = std::move(message)] {
      if (shows(label, document.generation)) evaluate(label, document.token, message);
    });
  });
}

// The returned responder may be answered from any thread. Its lambda gives away `label` and `send`
// on the first run, so it is good for one answer.
PageResponder AppCore::responder_for(App& app, std::string label, std::uint64_t document,
                                     PageResponder::Sink send) const {
  return PageResponder([this, &app, label = std::move(label), document,
                        send = std::move(send)](PageAnswer answer) mutable {
    auto deliver = [this, label = std::move(label), document, send = std::move(send),
                    answer = std::move(answer)]() mutable {
      // Tested when the answer is delivered, not when it is given, because the page can change
      // while the work waits in the queue.
      if (shows(label, document)) send(std::move(answer));
    };
    // An answer given on the main thread goes out at once; one posted after the event loop ended
    // is lost, as post_to_main no longer runs it.
    if (app.on_main_thread()) {
      deliver();
    } else {
      app.post_to_main(std::move(deliver));
    }
  });
}

void AppCore::run_setup(App& app) {
  // Once, however often the loop is started (integration tests run it more than once).
  auto setup = std::exchange(setup_, nullptr);
  // Empty when the builder was given no hook or an earlier call has taken it. It was taken before
  // being run, so a hook that gets back here does not run again.
  if (!setup) return;
  auto ready = setup(app);
  if (!ready) base::fail("Failed to setup app: " + ready.error().message);
}

}  // namespace pelmora_desktop::host
