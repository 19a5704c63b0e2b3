#pragma once
// A dumb stand-in for host::Window: records operations in order, keeps a visible and a minimised
// flag, fails an operation on request, and lets a test fire window events by hand, drag events
// with their paths and position included. Any thread; fire() runs the handlers on the calling
// thread, in registration order.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/host/window.h"
#include "tests/support/fake_web_view.h"

namespace pelmora_desktop::testing {

class FakeWindow final : public host::Window {
 public:
  FakeWindow(host::App& app, host::WindowSettings settings)
      : settings_(std::move(settings)),
        web_view_(app, settings_.label),
        visible_(settings_.visible) {}

  const std::string& label() const override { return settings_.label; }
  host::WebView& web_view() override { return web_view_; }
  FakeWebView& fake_web_view() { return web_view_; }
  const host::WindowSettings& settings() const { return settings_; }

  // A minimised window counts as visible, as on the program's main platform.
  std::expected<bool, host::HostError> is_visible() const override {
    std::scoped_lock lock(mutex_);
    if (gone_) return std::unexpected(gone());
    if (auto it = failures_.find("is_visible"); it != failures_.end()) {
      return std::unexpected(it->second);
    }
    return visible_;
  }
  std::expected<void, host::HostError> show() override { return record("show", true); }
  std::expected<void, host::HostError> hide() override { return record("hide", false); }
  std::expected<void, host::HostError> unminimize() override {
    auto done = record("unminimize");
    std::scoped_lock lock(mutex_);
    if (done) minimized_ = false;
    return done;
  }
  std::expected<void, host::HostError> set_focus() override { return record("set_focus"); }
  std::expected<void, host::HostError> close() override { return record("close"); }
  std::expected<void, host::HostError> destroy() override { return record("destroy"); }
  void on_window_event(host::WindowEventHandler handler) override {
    std::scoped_lock lock(mutex_);
    handlers_.push_back(std::move(handler));
  }

  // Runs the registered handlers with a new event; returns it so a test can read the veto.
  host::WindowEvent fire(host::WindowEventKind kind) { return fire(host::WindowEvent(kind)); }
  host::WindowEvent fire(host::WindowEvent event) {
    std::vector<host::WindowEventHandler> handlers;
    {
      std::scoped_lock lock(mutex_);
      handlers = handlers_;
    }
    for (auto& handler : handlers) handler(*this, event);
    return event;
  }
  // From now on `call` ("is_visible", "show", "hide", "unminimize", "set_focus", "close",
  // "destroy") fails with `error`; a failed call is still recorded, and changes nothing.
  void fail(std::string_view call, host::HostError error) {
    std::scoped_lock lock(mutex_);
    failures_.insert_or_assign(std::string(call), std::move(error));
  }
  // Shown, but minimised.
  void set_minimized() {
    std::scoped_lock lock(mutex_);
    visible_ = true;
    minimized_ = true;
  }
  bool minimized() const {
    std::scoped_lock lock(mutex_);
    return minimized_;
  }
  // Every later operation fails with WindowGone. The handlers go, as with a destroyed window:
  // they often hold the window itself.
  void set_gone() {
    std::vector<host::WindowEventHandler> handlers;
    std::scoped_lock lock(mutex_);
    gone_ = true;
    web_view_.set_gone();
    handlers.swap(handlers_);
  }
  std::vector<std::string> calls() const {
    std::scoped_lock lock(mutex_);
    return calls_;
  }

 private:
  std::expected<void, host::HostError> record(const char* call,
                                              std::optional<bool> visible = std::nullopt) {
    std::scoped_lock lock(mutex_);
    if (gone_) return std::unexpected(gone());
    calls_.emplace_back(call);
    if (auto it = failures_.find(call); it != failures_.end()) return std::unexpected(it->second);
    if (visible) visible_ = *visible;
    return {};
  }
  host::HostError gone() const {
    return host::HostError{host::HostError::Code::WindowGone,
                           "window \"" + settings_.label + "\" no longer exists"};
  }

  host::WindowSettings settings_;
  FakeWebView web_view_;
  mutable std::mutex mutex_;
  bool visible_;
  bool minimized_ = false;
  bool gone_ = false;
  std::map<std::string, host::HostError, std::less<>> failures_;
  std::vector<std::string> calls_;
  std::vector<host::WindowEventHandler> handlers_;
};

}  // namespace pelmora_desktop::testing
