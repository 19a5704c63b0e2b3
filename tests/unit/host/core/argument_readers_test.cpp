// What the host facilities make of arguments a page may send: every value of the wrong kind is
// the command's argument error, never an exception out of the command.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "src/host/core/app_facility.h"
#include "src/host/core/event_facility.h"
#include "src/host/core/notification_facility.h"

namespace pelmora_desktop::host {
namespace {

using nlohmann::json;

// One table drives three facilities through the same handle call. The answer arrives through a
// responder, not a return value, so each case checks in order that the command was taken, that it
// was answered, and that the answer is a value or an error naming the key.
TEST(FacilityArguments, EveryUnreadableArgumentIsTheCommandsArgumentError) {
  // The bus hands its jobs to this callback, which drops them; the cases look only at the
  // command's answer, so no native delivery has to run.
  EventBus bus([](std::function<void()>) {});
  const std::shared_ptr<PageFacility> event = make_event_facility(bus);
  const std::shared_ptr<PageFacility> path = make_path_facility();
  const std::shared_ptr<PageFacility> notification = make_notification_facility();

  struct Case {
    PageFacility* facility;
    std::string command;
    json arguments;
    std::optional<std::string> refused_key;  // none: answered with a value
  };
  // Finite, so it is a valid JSON number, but far beyond any integer type; casting it to one
  // unchecked would be undefined behaviour.
  const double huge = std::numeric_limits<double>::max();
  // A fault inside a value is reported under the outer key: a numeric title is refused as
  // "options", a number among the paths as "paths".
  const std::vector<Case> cases = {
      {event.get(), "listen", json("not an object"), "event"},
      {event.get(), "listen", json(nullptr), "event"},
      {event.get(), "listen", {{"event", 5}, {"handler", 7}}, "event"},
      {event.get(), "listen", {{"event", "x"}, {"handler", -1}}, "handler"},
      {event.get(), "listen", {{"event", "x"}, {"handler", 1.5}}, "handler"},
      {event.get(), "listen", {{"event", "x"}, {"handler", huge}}, "handler"},
      {event.get(), "listen", {{"event", "x"}, {"handler", "7"}}, "handler"},
      {event.get(),
       "listen",
       {{"event", "x"}, {"handler", std::numeric_limits<std::uint64_t>::max()}},
       std::nullopt},
      {event.get(), "unlisten", json::array({1}), "eventId"},
      {event.get(), "unlisten", {{"eventId", -3}}, "eventId"},
      {event.get(), "unlisten", {{"eventId", huge}}, "eventId"},
      {event.get(), "emit", {{"event", nullptr}}, "event"},
      {event.get(), "emit", {{"event", "x"}, {"payload", huge}}, std::nullopt},
      {event.get(), "emit_to", {{"event", "x"}, {"target", json::array({1})}}, std::nullopt},
      {path.get(), "join", json(3), "paths"},
      {path.get(), "join", {{"paths", "a"}}, "paths"},
      {path.get(), "join", {{"paths", json::array({"a", huge})}}, "paths"},
      {path.get(), "basename", {{"path", huge}}, "path"},
      {path.get(), "resolve_directory", {{"directory", json::object()}}, "directory"},
      {notification.get(), "notify", json(nullptr), "options"},
      {notification.get(), "notify", {{"options", json::array()}}, "options"},
      {notification.get(), "notify", {{"options", {{"title", huge}}}}, "options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.arguments.dump());
    std::optional<PageAnswer> answer;
    Invocation invocation{.command = c.command,
                          .arguments = c.arguments,
                          .responder = PageResponder([&](PageAnswer a) { answer = std::move(a); })};
    // handle returns true for refused arguments too, since the refusal goes to the responder. That
    // responder fills a local which is read right after, so these commands must answer before
    // handle returns.
    ASSERT_NO_THROW(ASSERT_TRUE(c.facility->handle(invocation)));
    ASSERT_TRUE(answer.has_value());
    if (!c.refused_key) {
      EXPECT_TRUE(answer->has_value()) << answer->error().dump();
      continue;
    }
    // error() may be read only when no value is held, so this has to end the test before the
    // message is compared.
    ASSERT_FALSE(answer->has_value());
    EXPECT_TRUE(answer->error().get<std::string>().starts_with("invalid args `" + *c.refused_key +
                                                               "` for command `" + c.command + "`"))
        << answer->error().dump();
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
