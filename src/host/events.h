#pragma once
// Named events between native code and pages: native listeners, and emitting to every listener or
// to the pages of one window. Any thread; native listeners run on runtime workers.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/host/host_error.h"

namespace pelmora_desktop::host {

// Where a page's event came from.
struct EventSource {
  std::string window_label;
  bool local_page = false;  // the page was served from the local page origin
};

struct Event {
  std::string name;
  nlohmann::json payload;
  std::optional<EventSource> source;  // none: emitted by native code
};

// Runs on a runtime worker, once per event; may block briefly, never on the main thread.
using EventListener = std::function<void(const Event& event)>;
using EventListenerId = std::uint64_t;

class Events {
 public:
  virtual ~Events() = default;

  // Native listeners hear every event of that name that a page emits (to everyone or to any
  // window) and every event native code emits with emit().
  virtual EventListenerId listen(std::string name, EventListener listener) = 0;
  // An unknown id changes nothing; a delivery already on its way may still arrive.
  virtual void unlisten(EventListenerId id) = 0;
  // To every listener: native ones and the pages of every window.
  virtual void emit(std::string name, nlohmann::json payload) = 0;
  // To the listeners of the pages in window `window_label` only. Fails with WindowGone ("window
  // \"<label>\" no longer exists") when no live window has that label, and with LoopEnded once
  // the event loop has ended; a window whose page does not listen is no failure.
  virtual std::expected<void, HostError> emit_to(std::string_view window_label, std::string name,
                                                 nlohmann::json payload) = 0;
  // Whether the page that window `window_label` shows listens for `name` now, so that emit_to
  // would reach it. A page's listeners go with its document.
  virtual bool page_listens(std::string_view window_label, std::string_view name) const = 0;
};

}  // namespace pelmora_desktop::host
