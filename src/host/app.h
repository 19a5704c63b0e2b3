#pragma once
// The application handle the program codes against: main-thread marshalling, windows, exit and
// restart, facilities (notifications, events, dialogs, menus), paths and managed state. The object
// lives until the process ends, so an App& may be copied into any handler and used from any thread
// unless a comment says otherwise.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/runtime/runtime.h"
#include "src/host/dialogs.h"
#include "src/host/events.h"
#include "src/host/host_error.h"
#include "src/host/menu.h"
#include "src/host/notifications.h"
#include "src/host/paths.h"
#include "src/host/run_event.h"
#include "src/host/state_store.h"
#include "src/host/tray.h"
#include "src/host/updater.h"
#include "src/host/window.h"

namespace pelmora_desktop::host {

class App;

// Runs on the main thread for every run event, in the order the loop produces them.
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;

class App {
 public:
  virtual ~App() = default;

  // Any thread. The one way onto the main thread: queues `fn` to run there, first in first out,
  // and never runs it inline (not even when called on the main thread). Work posted after the
  // event loop ended never runs.
  virtual void post_to_main(std::move_only_function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Main thread only (NotMainThread elsewhere). Fails with LabelTaken when the label is in use.
  virtual std::expected<std::shared_ptr<Window>, HostError> create_window(
      WindowSettings settings) = 0;
  // The same from a runtime task: posted at once, completes on the runtime.
  runtime::Task<std::expected<std::shared_ptr<Window>, HostError>> create_window_async(
      WindowSettings settings);

  // The live window with that label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;

  // Ends the event loop; the final exit event follows, then the process ends with `code`.
  virtual void exit(int code) = 0;
  // After the final exit event the program is started again before this process ends.
  virtual void request_restart() = 0;

  virtual Notifications& notifications() = 0;
  // Named events between native code and the pages of this application's windows.
  virtual Events& events() = 0;
  // The file picker and message dialogs. Without the dialog facility in the builder every
  // request completes at once, on a thread of its own, as cancelled.
  virtual Dialogs& dialogs() = 0;
  // The application-wide menu bar and the menu-event handlers; always there.
  virtual Menus& menu() = 0;
  virtual const Paths& paths() const = 0;
  virtual StateStore& state() = 0;
  // Main thread (tray.h).
  virtual Tray& tray() = 0;
  // A fresh updater for one check and what follows it, made from the configuration's updater
  // settings (updater_facility.h). Fails with the facility's text, or when the application was
  // built without the updater facility.
  virtual std::expected<std::shared_ptr<Updater>, UpdateError> updater() = 0;

  virtual const std::string& product_name() const = 0;
  virtual const std::string& app_version() const = 0;
  virtual const std::string& app_identifier() const = 0;

  // Main thread only, once. Hands the thread to the event loop; the process ends inside it.
  [[noreturn]] virtual void run(RunEventHandler handler) = 0;
};

namespace detail {
template <class T>
runtime::Task<std::expected<T, HostError>> await_answer(
    runtime::OneShotReceiver<std::expected<T, HostError>> receiver) {
  auto answer = co_await receiver.receive();
  if (!answer) {
    co_return std::unexpected(HostError{HostError::Code::LoopEnded,
                                        "the event loop ended before the main thread answered"});
  }
  co_return std::move(*answer);
}
}  // namespace detail

// Posts `f` (returning std::expected<T, HostError>) to the main thread at once and returns a task
// that completes on the runtime with its result, or LoopEnded when the loop ended before `f` ran.
// Await it from a runtime task. (Not a coroutine itself: GCC 12 mis-handles lambdas that capture
// coroutine parameters.)
template <class T, class F>
runtime::Task<std::expected<T, HostError>> call_on_main(App& app, F f) {
  auto channel = runtime::oneshot<std::expected<T, HostError>>();
  app.post_to_main([f = std::move(f), sender = std::move(channel.first)]() mutable {
    std::move(sender).send(f());
  });
  return detail::await_answer<T>(std::move(channel.second));
}

}  // namespace pelmora_desktop::host
