// The event bus: which listeners hear what, and what native listeners learn of the sender.
#include <gtest/gtest.h>

#include "src/host/core/event_facility.h"

namespace pelmora_desktop::host {
namespace {

// Native deliveries run inline so the test sees them at once.
class EventBusTest : public ::testing::Test {
 protected:
  EventBusTest() : bus_([](std::function<void()> job) { job(); }) {
    // "window@generation/token:event:handler:payload"
    bus_.set_page_sink(
        [this](const std::string& label, const PageDocument& document, std::string message) {
          auto parsed = nlohmann::json::parse(message);
          delivered_.push_back(label + "@" + std::to_string(document.generation) + "/" +
                               document.token + ":" + parsed["event"].get<std::string>() + ":" +
                               std::to_string(parsed["handler"].get<int>()) + ":" +
                               parsed["payload"].dump());
        });
  }

  EventBus bus_;
  std::vector<std::string> delivered_;
};

TEST_F(EventBusTest, DeliveriesReachTheRightListeners) {
  bus_.page_listen("main", {11, "a"}, "ping", 7);
  bus_.page_listen("upload-settings", {12, "b"}, "ping", 3);
  bus_.page_listen("upload-settings", {12, "b"}, "other", 4);
  std::vector<Event> native;
  bus_.listen("ping", [&](const Event& event) { native.push_back(event); });

  struct Step {
    std::function<void()> act;
    std::vector<std::string> pages;
    std::size_t native_total;
  };
  const Step steps[] = {
      {[&] { bus_.emit("ping", 1); }, {"main@11/a:ping:7:1", "upload-settings@12/b:ping:3:1"}, 1},
      {[&] { bus_.emit_to("upload-settings", "ping", 2); }, {"upload-settings@12/b:ping:3:2"}, 1},
      {[&] { bus_.emit_to("nobody", "ping", 3); }, {}, 1},
      {[&] {
         bus_.page_emit({"upload-settings", true}, "ping", 4, std::nullopt);
       },
       {"main@11/a:ping:7:4", "upload-settings@12/b:ping:3:4"},
       2},
      {[&] {
         bus_.page_emit({"main", true}, "ping", 5, "upload-settings");
       },
       {"upload-settings@12/b:ping:3:5"},
       3},
      {[&] { bus_.emit("silence", 6); }, {}, 3},
  };
  for (const auto& step : steps) {
    delivered_.clear();
    step.act();
    EXPECT_EQ(delivered_, step.pages);
    EXPECT_EQ(native.size(), step.native_total);
  }
  // Native code's own events carry no source; a page's carry its window and origin class.
  EXPECT_FALSE(native[0].source.has_value());
  ASSERT_TRUE(native[1].source.has_value());
  EXPECT_EQ(native[1].source->window_label, "upload-settings");
  EXPECT_TRUE(native[1].source->local_page);
  EXPECT_EQ(native[2].source->window_label, "main");
}

// emit_to asks the back end's check first: a refused label delivers nothing and returns the
// check's error as it is; an accepted one succeeds whether or not a page listens.
TEST_F(EventBusTest, EmitToGoesOnlyWhereTheWindowCheckAllows) {
  bus_.page_listen("upload-settings", {5, "c"}, "ping", 3);
  std::vector<std::string> asked;
  bus_.set_window_check([&](std::string_view label) -> std::expected<void, HostError> {
    asked.emplace_back(label);
    if (label == "upload-settings" || label == "main") return {};
    return std::unexpected(HostError{HostError::Code::WindowGone,
                                     "window \"" + std::string(label) + "\" no longer exists"});
  });

  auto gone = bus_.emit_to("closed", "ping", 1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, HostError::Code::WindowGone);
  EXPECT_EQ(gone.error().message, "window \"closed\" no longer exists");
  EXPECT_TRUE(delivered_.empty());

  EXPECT_TRUE(bus_.emit_to("main", "ping", 2).has_value());  // nobody listens there
  EXPECT_TRUE(delivered_.empty());
  EXPECT_TRUE(bus_.emit_to("upload-settings", "ping", 3).has_value());
  EXPECT_EQ(delivered_, std::vector<std::string>{"upload-settings@5/c:ping:3:3"});
  EXPECT_EQ(asked, (std::vector<std::string>{"closed", "main", "upload-settings"}));
}

TEST_F(EventBusTest, ListenersGoAwayOnlyWhenTheirOwnerSaysSo) {
  const auto main_id = bus_.page_listen("main", {1, "a"}, "ping", 1);
  bus_.page_listen("upload-settings", {2, "b"}, "ping", 2);
  int native_heard = 0;
  const auto native_id = bus_.listen("ping", [&](const Event&) { ++native_heard; });

  // Another window's page cannot remove main's listener.
  bus_.page_unlisten("upload-settings", main_id);
  bus_.emit("ping", nullptr);
  EXPECT_EQ(delivered_.size(), 2u);

  bus_.forget_pages("upload-settings");
  bus_.unlisten(native_id);
  delivered_.clear();
  bus_.emit("ping", nullptr);
  EXPECT_EQ(delivered_, std::vector<std::string>{"main@1/a:ping:1:null"});
  EXPECT_EQ(native_heard, 1);

  bus_.page_unlisten("main", main_id);
  delivered_.clear();
  bus_.emit("ping", nullptr);
  EXPECT_TRUE(delivered_.empty());
}

// Whether emit_to would reach a page: only a page listener of that window for that name counts,
// and it stops counting when the page removes it or its document goes.
TEST_F(EventBusTest, APageListensUntilItsListenerOrItsDocumentGoes) {
  const auto id = bus_.page_listen("upload-settings", {4, "d"}, "pending-upload-info", 1);
  bus_.page_listen("main", {3, "m"}, "other", 2);
  bus_.listen("native-only", [](const Event&) {});
  const struct {
    const char* window;
    const char* name;
    bool listens;
  } cases[] = {
      {"upload-settings", "pending-upload-info", true},
      {"main", "pending-upload-info", false},
      {"upload-settings", "other", false},
      {"main", "other", true},
      {"upload-settings", "native-only", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.name);
    EXPECT_EQ(bus_.page_listens(c.window, c.name), c.listens);
  }

  bus_.page_unlisten("main", id);  // not main's to remove
  EXPECT_TRUE(bus_.page_listens("upload-settings", "pending-upload-info"));
  bus_.page_unlisten("upload-settings", id);
  EXPECT_FALSE(bus_.page_listens("upload-settings", "pending-upload-info"));

  bus_.page_listen("upload-settings", {5, "e"}, "pending-upload-info", 1);
  bus_.forget_pages("upload-settings");
  EXPECT_FALSE(bus_.page_listens("upload-settings", "pending-upload-info"));
  EXPECT_TRUE(bus_.page_listens("main", "other"));
}

}  // namespace
}  // namespace pelmora_desktop::host
