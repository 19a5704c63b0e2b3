/*
 * Carries named events between native code and the pages of the windows. Native listeners and page
 * listeners sit in two maps that share one id counter, and a single mutex guards both maps, the
 * counter, the page sink and the window check. Each emit ends in deliver(), which picks the
 * matching listeners under the lock and calls out only after releasing it. Pages receive JSON text
 * through the sink, while native listeners receive the Event through the runner. The page commands
 * at the end turn a page's calls into the page_ methods.
 */
#include "src/host/core/event_facility.h"

#include <algorithm>

#include <asio/post.hpp>

#include "src/base/runtime/runtime.h"
#include "src/host/core/command_arguments.h"
#include "src/host/core/table_facility.h"

namespace pelmora_desktop::host {
namespace {

// Posting never runs the job inside the call, so with this runner an emit returns without waiting
// for its native listeners.
void run_on_workers(std::function<void()> job) {
  asio::post(runtime::Runtime::global().executor(), std::move(job));
}

// The page API names its target as a label or as {kind, label}; "Any" (or no target) is none.
std::optional<std::string> target_label(const nlohmann::json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    auto label = target.find("label");
    if (label != target.end() && label->is_string()) return label->get<std::string>();
  }
  return std::nullopt;
}

// One local grant among several is enough; an invocation with no grants gives false.
bool has_local_grant(const Invocation& invocation) {
  for (const auto& grant : invocation.grants) {
    if (std::holds_alternative<app_context::LocalContext>(grant.context)) return true;
  }
  return false;
}

// A payload left out is delivered as null, so listeners cannot tell it from one sent as null.
nlohmann::json payload_argument(const CommandArguments& arguments) {
  const nlohmann::json* payload = arguments.value("payload");
  return payload == nullptr ? nlohmann::json(nullptr) : *payload;
}

}  // namespace

EventBus::EventBus(Runner runner) : runner_(runner ? std::move(runner) : Runner(&run_on_workers)) {}

void EventBus::set_page_sink(PageSink sink) {
  std::scoped_lock lock(mutex_);
  sink_ = std::move(sink);
}

void EventBus::set_window_check(WindowCheck check) {
  std::scoped_lock lock(mutex_);
  window_check_ = std::move(check);
}

EventListenerId EventBus::listen(std::string name, EventListener listener) {
  std::scoped_lock lock(mutex_);
  const EventListenerId id = next_id_++;
  // Held by shared pointer, so a job already handed to the runner keeps its listener alive through
  // an unlisten. Such a listener may still be called once unlisten has returned.
  natives_.emplace(id, NativeListener{std::move(name),
                                      std::make_shared<const EventListener>(std::move(listener))});
  return id;
}

void EventBus::unlisten(EventListenerId id) {
  std::scoped_lock lock(mutex_);
  natives_.erase(id);
}

void EventBus::emit(std::string name, nlohmann::json payload) {
  deliver(Event{std::move(name), std::move(payload), std::nullopt}, std::nullopt,
          Audience::PagesAndNative);
}

// Reaches the pages of one window and no native listener, unlike page_emit with a target. When the
// check refuses the label, its error is returned and nothing is sent; with no check set, the label
// is taken as it is.
std::expected<void, HostError> EventBus::emit_to(std::string_view window_label, std::string name,
                                                 nlohmann::json payload) {
  WindowCheck check;
  {
    std::scoped_lock lock(mutex_);
    // Copied so that the check can run unlocked even if set_window_check replaces it meanwhile.
    check = window_check_;
  }
  // Outside the lock: the check reads the back end's own tables.
  if (check) {
    if (auto open = check(window_label); !open) return open;
  }
  deliver(Event{std::move(name), std::move(payload), std::nullopt}, window_label,
          Audience::PagesOnly);
  return {};
}

bool EventBus::page_listens(std::string_view window_label, std::string_view name) const {
  std::scoped_lock lock(mutex_);
  return std::ranges::any_of(pages_, [&](const auto& entry) {
    return entry.second.window_label == window_label && entry.second.name == name;
  });
}

EventListenerId EventBus::page_listen(std::string window_label, PageDocument document,
                                      std::string name, std::uint64_t handler) {
  std::scoped_lock lock(mutex_);
  const EventListenerId id = next_id_++;
  // Listening twice to one name makes two entries with their own ids, and each gets its own
  // message.
  pages_.emplace(
      id, PageListener{std::move(window_label), std::move(document), std::move(name), handler});
  return id;
}

void EventBus::page_unlisten(std::string_view window_label, EventListenerId id) {
  std::scoped_lock lock(mutex_);
  // An unknown id is ignored, so removing a listener twice does no harm.
  auto it = pages_.find(id);
  // A page cannot remove what another window's page listens with.
  if (it != pages_.end() && it->second.window_label == window_label) pages_.erase(it);
}

void EventBus::forget_pages(std::string_view window_label) {
  std::scoped_lock lock(mutex_);
  // Matches on the label alone, so listeners go whichever document of the window added them.
  std::erase_if(pages_,
                [&](const auto& entry) { return entry.second.window_label == window_label; });
}

void EventBus::page_emit(EventSource source, std::string name, nlohmann::json payload,
                         std::optional<std::string> target_window) {
  Event event{std::move(name), std::move(payload), std::move(source)};
  if (target_window) {
    // The target narrows the pages only: native listeners of that name hear the event too. The
    // label is not checked here, so one that no page listener has simply reaches no page.
    deliver(event, *target_window, Audience::PagesAndNative);
  } else {
    deliver(event, std::nullopt, Audience::PagesAndNative);
  }
}

void EventBus::deliver(const Event& event, std::optional<std::string_view> only_window,
                       Audience audience) {
  struct PageMessage {
    std::string window_label;
    PageDocument document;
    std::string text;
  };
  std::vector<PageMessage> page_messages;
  std::vector<std::shared_ptr<const EventListener>> native;
  PageSink sink;
  {
    std::scoped_lock lock(mutex_);
    // Copied under the lock with the messages, so a set_page_sink running meanwhile cannot swap
    // the sink during the sends below.
    sink = sink_;
    for (const auto& [id, listener] : pages_) {
      if (listener.name != event.name) continue;
      if (only_window && listener.window_label != *only_window) continue;
      // Built per listener because id and handler differ: a listener 7 with callback 3 gets
      // {"event":"saved","id":7,"handler":3,"payload":null}.
      nlohmann::ordered_json message{{"event", event.name},
                                     {"id", id},
                                     {"handler", listener.handler},
                                     {"payload", event.payload}};
      // The listener's document travels with the text, so the sink can tell which document it was
      // meant for. The replace handler puts a replacement character where a string is not valid
      // UTF-8; the default handler would throw and stop the delivery.
      page_messages.push_back(
          {listener.window_label, listener.document,
           message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }
    if (audience == Audience::PagesAndNative) {
      for (const auto& [id, listener] : natives_) {
        if (listener.name == event.name) native.push_back(listener.listener);
      }
    }
  }
  // Outside the lock: a sink or a listener may call back into the bus.
  if (sink) {
    for (auto& message : page_messages) {
      sink(message.window_label, message.document, std::move(message.text));
    }
  }
  for (auto& listener : native) {
    // The job copies the event and the listener pointer, since the runner may start it after
    // deliver() has returned.
    runner_([listener, event] { (*listener)(event); });
  }
}

std::shared_ptr<PageFacility> make_event_facility(EventBus& bus) {
  TableFacility::Commands commands;
  // The commands keep a reference to the bus, which must therefore outlive the facility.
  commands["listen"] = [&bus](Invocation& invocation) {
    const CommandArguments arguments(invocation.arguments);
    auto name = arguments.text("event");
    if (!name) return reject_argument(invocation, "event", "a string");
    auto handler = arguments.whole_number<std::uint64_t>("handler");
    if (!handler) return reject_argument(invocation, "handler", "a callback number");
    const EventListenerId id =
        bus.page_listen(invocation.window_label, invocation.document, std::move(*name), *handler);
    // This id is what the page sends back as "eventId" to stop listening.
    invocation.responder.resolve(id);
  };
  commands["unlisten"] = [&bus](Invocation& invocation) {
    auto id = CommandArguments(invocation.arguments).whole_number<EventListenerId>("eventId");
    if (!id) return reject_argument(invocation, "eventId", "a number");
    bus.page_unlisten(invocation.window_label, *id);
    // Also the answer when nothing was removed, so a page does not learn whether the id was known
    // or belonged to another window.
    invocation.responder.resolve(nullptr);
  };
  commands["emit"] = [&bus](Invocation& invocation) {
    const CommandArguments arguments(invocation.arguments);
    auto name = arguments.text("event");
    if (!name) return reject_argument(invocation, "event", "a string");
    bus.page_emit(EventSource{invocation.window_label, has_local_grant(invocation)},
                  std::move(*name), payload_argument(arguments), std::nullopt);
    invocation.responder.resolve(nullptr);
  };
  commands["emit_to"] = [&bus](Invocation& invocation) {
    const CommandArguments arguments(invocation.arguments);
    auto name = arguments.text("event");
    if (!name) return reject_argument(invocation, "event", "a string");
    const nlohmann::json* target = arguments.value("target");
    // A target without a readable label narrows nothing: {"kind":"Any"} gives none, and the event
    // goes out as from emit.
    bus.page_emit(EventSource{invocation.window_label, has_local_grant(invocation)},
                  std::move(*name), payload_argument(arguments),
                  target == nullptr ? std::nullopt : target_label(*target));
    invocation.responder.resolve(nullptr);
  };
  return std::make_shared<TableFacility>("event", std::move(commands));
}

}  // namespace pelmora_desktop::host
