#pragma once
// A dumb stand-in for host::Menus: records each installed bar (or refuses it with a canned
// error), adds handlers to the application-wide list it is given, and lets a test choose an item
// as a window's menu bar or the tray menu would. Any thread; select() runs the handlers on the
// calling thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/host/core/menu_events.h"
#include "src/host/menu.h"

namespace pelmora_desktop::testing {

class FakeMenus final : public host::Menus {
 public:
  FakeMenus(host::App& app, host::MenuEventHandlers& handlers) : app_(app), handlers_(handlers) {}

  std::expected<void, host::HostError> set_app_menu(host::MenuBar bar) override {
    std::scoped_lock lock(mutex_);
    if (refusal_) return std::unexpected(*refusal_);
    bars_.push_back(std::move(bar));
    return {};
  }
  void on_menu_event(host::MenuEventHandler handler) override {
    {
      std::scoped_lock lock(mutex_);
      ++handlers_added_;
    }
    handlers_.add(std::move(handler));
  }

  // Every later set_app_menu fails with `error`.
  void refuse_with(host::HostError error) {
    std::scoped_lock lock(mutex_);
    refusal_ = std::move(error);
  }
  // The choice of the item `id`: every handler of the list hears it.
  void select(std::string id) { handlers_.dispatch(app_, host::MenuEvent{std::move(id)}); }

  // The bars installed so far, in order; the last one is the one shown.
  std::vector<host::MenuBar> bars() const {
    std::scoped_lock lock(mutex_);
    return bars_;
  }
  int handlers_added() const {
    std::scoped_lock lock(mutex_);
    return handlers_added_;
  }

 private:
  host::App& app_;
  host::MenuEventHandlers& handlers_;
  mutable std::mutex mutex_;
  std::vector<host::MenuBar> bars_;
  std::optional<host::HostError> refusal_;
  int handlers_added_ = 0;
};

}  // namespace pelmora_desktop::testing
