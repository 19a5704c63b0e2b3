#pragma once
// A dumb stand-in for host::Window: records operations in order, keeps a visible flag, and lets a
// test fire window events by hand, drag events with their paths and position included. Any
// thread; fire() runs the handlers on the calling thread, in registration order.

#include <mutex>
#include <string>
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

  std::expected<bool, host::HostError> is_visible() const override {
    std::scoped_lock lock(mutex_);
    if (gone_) return std::unexpected(gone());
    return visible_;
  }
  std::expected<void, host::HostError> show() override { return record("show", true); }
  std::expected<void, host::HostError> hide() override { return record("hide", false); }
  std::expected<void, host::HostError> unminimize() override { return record("unminimize"); }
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
  // Every later operation fails with WindowGone.
  void set_gone() {
    std::scoped_lock lock(mutex_);
    gone_ = true;
    web_view_.set_gone();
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
  bool gone_ = false;
  std::vector<std::string> calls_;
  std::vector<host::WindowEventHandler> handlers_;
};

}  // namespace pelmora_desktop::testing
