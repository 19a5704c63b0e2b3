#pragma once
// A dumb stand-in for host::Tray: records what create() was given, answers with a canned outcome
// and a settable "registered", and lets a test choose a menu item or fire an icon event as the
// desktop would. Menu choices go through the application-wide list, as the real tray's do. Any
// thread; handlers run on the calling thread.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/host/app.h"
#include "src/host/core/menu_events.h"
#include "src/host/tray.h"

namespace pelmora_desktop::testing {

class FakeTray final : public host::Tray {
 public:
  FakeTray(host::App& app, host::MenuEventHandlers& menu_events)
      : app_(app), menu_events_(menu_events) {}

  std::expected<void, host::HostError> create(host::TrayIconSettings settings) override {
    std::function<void()> during_create;
    {
      std::scoped_lock lock(mutex_);
      during_create = during_create_;
    }
    if (during_create) during_create();
    std::scoped_lock lock(mutex_);
    if (create_error_) return std::unexpected(*create_error_);
    if (settings.menu_event_handler) menu_events_.add(settings.menu_event_handler);
    settings_ = std::move(settings);
    return {};
  }
  bool registered() const override {
    std::scoped_lock lock(mutex_);
    return registered_;
  }

  void set_registered(bool registered) {
    std::scoped_lock lock(mutex_);
    registered_ = registered;
  }
  void set_create_error(host::HostError error) {
    std::scoped_lock lock(mutex_);
    create_error_ = std::move(error);
  }
  // Runs inside every later create(), before it answers: what else happens meanwhile.
  void set_during_create(std::function<void()> during_create) {
    std::scoped_lock lock(mutex_);
    during_create_ = std::move(during_create);
  }
  // What the last successful create() was given.
  std::optional<host::TrayIconSettings> settings() const {
    std::scoped_lock lock(mutex_);
    return settings_;
  }

  // The desktop reports a choice in the tray menu.
  void choose(std::string id) { menu_events_.dispatch(app_, host::MenuEvent{std::move(id)}); }
  // The desktop reports an icon event; nothing happens before create().
  void fire(const host::TrayIconEvent& event) {
    host::TrayIconEventHandler handler;
    {
      std::scoped_lock lock(mutex_);
      if (settings_) handler = settings_->icon_event_handler;
    }
    if (handler) handler(app_, event);
  }

 private:
  host::App& app_;
  host::MenuEventHandlers& menu_events_;
  mutable std::mutex mutex_;
  bool registered_ = true;
  std::optional<host::HostError> create_error_;
  std::function<void()> during_create_;
  std::optional<host::TrayIconSettings> settings_;
};

}  // namespace pelmora_desktop::testing
