#pragma once
// The event facility: the bus behind host::Events and the page commands listen, unlisten, emit
// and emit_to. Any thread; native listeners run on runtime workers, page deliveries go through the
// page sink, which carries them to the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/host/core/page_facility.h"
#include "src/host/events.h"
#include "src/host/page_request.h"

namespace pelmora_desktop::host {

class EventBus final : public Events {
 public:
  // Hands one event to the listeners of the pages in a window: the JSON text the page API reads
  // ({"event","id","handler","payload"}), for the document whose listener it is. Called on
  // whatever thread emitted; must not block.
  using PageSink = std::function<void(const std::string& window_label, const PageDocument& document,
                                      std::string message)>;
  // Runs a native delivery; the runtime's workers unless a test says otherwise.
  using Runner = std::function<void(std::function<void()> job)>;

  // Whether emit_to may go to window `label` now: the back end's window table and loop state.
  using WindowCheck = std::function<std::expected<void, HostError>(std::string_view label)>;

  explicit EventBus(Runner runner = {});

  void set_page_sink(PageSink sink);
  // Without one, emit_to goes ahead for any label.
  void set_window_check(WindowCheck check);

  EventListenerId listen(std::string name, EventListener listener) override;
  void unlisten(EventListenerId id) override;
  void emit(std::string name, nlohmann::json payload) override;
  std::expected<void, HostError> emit_to(std::string_view window_label, std::string name,
                                         nlohmann::json payload) override;
  bool page_listens(std::string_view window_label, std::string_view name) const override;

  // Page side. `handler` is the page's own callback number, handed back with every delivery to
  // `document`, the listening document of the window.
  EventListenerId page_listen(std::string window_label, PageDocument document, std::string name,
                              std::uint64_t handler);
  // Only a listener of that window's pages is removed.
  void page_unlisten(std::string_view window_label, EventListenerId id);
  // The window's document is gone (a new one committed, or the window closed).
  void forget_pages(std::string_view window_label);
  // From a page: to every listener, or with `target_window` to that window's pages; native
  // listeners hear it either way.
  void page_emit(EventSource source, std::string name, nlohmann::json payload,
                 std::optional<std::string> target_window);

 private:
  struct PageListener {
    std::string window_label;
    PageDocument document;
    std::string name;
    std::uint64_t handler = 0;
  };
  struct NativeListener {
    std::string name;
    std::shared_ptr<const EventListener> listener;
  };
  enum class Audience { PagesOnly, PagesAndNative };
  void deliver(const Event& event, std::optional<std::string_view> only_window, Audience audience);

  Runner runner_;
  mutable std::mutex mutex_;
  PageSink sink_;
  WindowCheck window_check_;
  EventListenerId next_id_ = 1;
  std::map<EventListenerId, PageListener> pages_;
  std::map<EventListenerId, NativeListener> natives_;
};

// The "event" page facility over `bus`, which must outlive it.
std::shared_ptr<PageFacility> make_event_facility(EventBus& bus);

}  // namespace pelmora_desktop::host
