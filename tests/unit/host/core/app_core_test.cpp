// The host core without a back end: which page facilities a build registers, which builds fail,
// the deep link it reads from the launch, the default handler a test installed first, events
// that travel from a page's listen command to that window's pages only, the bridge's messages it
// reads, and the windows it keeps by label.
#include "src/host/core/app_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/app_configuration.h"
#include "config/permission_manifests.h"
#include "src/host/core/table_facility.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_notifications.h"

namespace pelmora_desktop::host {
namespace {

// A context that builds as it stands. The updater entry is copied from the build's own
// configuration, so the updater tests start from valid settings and then spoil one thing at a
// time.
app_context::ApplicationContext named_context() {
  app_context::ApplicationContext context{};
  context.configuration.product_name = "Pelmora";
  context.configuration.app_version = "2.1.3";
  context.configuration.app_identifier = "ltd.trivane.pelmoraApp";
  context.configuration.facility_settings["updater"] =
      app_context::facility_entry(app_context::build_app_configuration(), "updater");
  return context;
}

// Holds no more than fake paths; tests add what they need. AppCore::create takes the platform by
// move, and its unique_ptr cannot be copied, so every core needs a fresh one.
AppCore::Platform fake_platform() {
  return AppCore::Platform{.paths = std::make_unique<testing::FakePaths>()};
}

// The answer a facility command gives at once.
std::optional<PageAnswer> ask(const AppCore& core, std::string_view facility, std::string command) {
  // nullopt covers three cases: no facility of that name, a command the facility does not handle,
  // and a command that has not answered by the time handle returns.
  auto found = core.facilities().find(facility);
  if (!found) return std::nullopt;
  std::optional<PageAnswer> answer;
  // The responder writes to a local variable by reference, so this helper suits only commands that
  // answer before handle returns.
  Invocation invocation{.command = std::move(command),
                        .responder = PageResponder([&](PageAnswer a) { answer = std::move(a); })};
  if (!found->handle(invocation)) return std::nullopt;
  return answer;
}

TEST(AppCore, RegistersItsOwnTheBackEndsAndTheBuildersFacilities) {
  int made = 0;
  std::string made_for;
  auto notifications = std::make_shared<testing::FakeNotifications>();
  AppCore::Platform platform = fake_platform();
  // The factory counts its calls and keeps the identifier it was given, so the test can see when
  // and for whom the notifications were made.
  platform.notifications = [&](const AppIdentity& identity)
      -> std::expected<std::unique_ptr<Notifications>, NotificationError> {
    ++made;
    made_for = identity.app_identifier;
    return std::make_unique<testing::FakeNotifications>();
  };
  // These two names come from the platform and not from the core. Empty command tables are enough,
  // since the test looks facilities up by name only.
  for (const char* name : {"window", "webview"}) {
    platform.page_facilities.push_back(
        std::make_shared<TableFacility>(name, TableFacility::Commands{}));
  }
  AppBuilder builder;
  // Facilities such as the updater are registered only when the builder asks for them; "log" is
  // left out here so that its absence can be checked below.
  builder.notifications().opener().deep_link().dialog().updater();
  auto core = AppCore::create(std::move(builder), named_context(), std::move(platform));
  ASSERT_TRUE(core.has_value()) << core.error().message;

  for (const char* name : {"app", "event", "image", "menu", "path", "resources", "tray", "webview",
                           "window", "notification", "opener", "deep-link", "dialog", "updater"}) {
    EXPECT_NE((*core)->facilities().find(name), nullptr) << name;
  }
  EXPECT_EQ((*core)->facilities().find("log"), nullptr);  // not in this builder
  // One build makes the notifications once, with the identifier taken from the configuration.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(made_for, "ltd.trivane.pelmoraApp");
  EXPECT_TRUE((*core)->link_handling());
}

TEST(AppCore, WithoutTheNotificationFacilityEveryShowFailsAsNotRegistered) {
  auto core = AppCore::create(AppBuilder{}, named_context(), fake_platform());
  ASSERT_TRUE(core.has_value());
  // Stays empty until the callback runs, so a show that never answers is told apart from one that
  // answers with an error.
  std::optional<std::expected<void, NotificationError>> outcome;
  (*core)->notifications().show({"t", "b"}, [&](auto result) { outcome = std::move(result); });
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().code, NotificationError::Code::NotRegistered);
  EXPECT_EQ((*core)->facilities().find("notification"), nullptr);
  // link_handling() follows the builder: it is false here and true in the test above, where
  // deep_link() was asked for.
  EXPECT_FALSE((*core)->link_handling());
}

TEST(AppCore, BuildsThatFail) {
  struct Case {
    const char* name;
    // Changes the builder, context or platform of an otherwise good build just before
    // AppCore::create, so each failure has a single cause.
    std::function<void(AppBuilder&, app_context::ApplicationContext&, AppCore::Platform&)> set_up;
    std::string message;
  };
  const Case cases[] = {
      {"deep-link settings of the wrong shape",
       [](AppBuilder& builder, app_context::ApplicationContext& context, AppCore::Platform&) {
         builder.deep_link();
         // This is an object whose "desktop" value is a text, so the entry itself has the right
         // shape and only the inner value is wrong.
         context.configuration.facility_settings["deep-link"] = {{"desktop", "pelmora"}};
       },
       "deep-link: \"desktop\" is not an object"},
      {"notifications that cannot start",
       [](AppBuilder& builder, app_context::ApplicationContext&, AppCore::Platform& platform) {
         builder.notifications();
         // The factory's error message must reach the caller behind the prefix "notifications: ",
         // giving "notifications: no server".
         platform.notifications = [](const AppIdentity&)
             -> std::expected<std::unique_ptr<Notifications>, NotificationError> {
           return std::unexpected(
               NotificationError{NotificationError::Code::NotRegistered, "no server"});
         };
       },
       "notifications: no server"},
      {"a back-end facility under a core facility's name",
       [](AppBuilder&, app_context::ApplicationContext&, AppCore::Platform& platform) {
         // The core already registers "event" itself, so a platform facility of that name must
         // fail the build instead of replacing it or being ignored.
         platform.page_facilities.push_back(
             std::make_shared<TableFacility>("event", TableFacility::Commands{}));
       },
       "two facilities are named \"event\""},
      {"updater settings without a public key",
       [](AppBuilder& builder, app_context::ApplicationContext& context, AppCore::Platform&) {
         builder.updater();
         context.configuration.facility_settings["updater"].erase("pubkey");
       },
       "updater: \"pubkey\" is missing"},
      {"no updater settings at all",
       [](AppBuilder& builder, app_context::ApplicationContext& context, AppCore::Platform&) {
         builder.updater();
         // With the whole entry gone the message is the same as for a missing key: absent settings
         // are read as settings without a public key.
         context.configuration.facility_settings.erase("updater");
       },
       "updater: \"pubkey\" is missing"},
      {"a public key cut short",
       [](AppBuilder& builder, app_context::ApplicationContext& context, AppCore::Platform&) {
         builder.updater();
         auto& pubkey = context.configuration.facility_settings["updater"]["pubkey"];
         // Keeps 151 of the 152 characters, one short of the required length, and the message must
         // name both numbers.
         pubkey = pubkey.get<std::string>().substr(0, 151);
       },
       "updater: \"pubkey\" must be 152 Base64 characters, not 151"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppBuilder builder;
    // The context and platform are changed by set_up and then moved into the build, so every case
    // makes its own.
    auto context = named_context();
    auto platform = fake_platform();
    c.set_up(builder, context, platform);
    auto core = AppCore::create(std::move(builder), std::move(context), std::move(platform));
    ASSERT_FALSE(core.has_value());
    // Whatever part failed, the code is BuildFailed; only the message tells the causes apart.
    EXPECT_EQ(core.error().code, HostError::Code::BuildFailed);
    EXPECT_EQ(core.error().message, c.message);
  }
}

// The updater is made at check time, from the settings read at the build, on the platform's
// executable and transport.
TEST(AppCore, TheUpdaterIsMadeFromTheSettingsWhenAsked) {
  struct Case {
    const char* name;
    // Three states are used: nullopt erases the endpoints, a JSON null keeps those of the build,
    // and any other value replaces them.
    std::optional<nlohmann::json> endpoints;  // none: the entry has no "endpoints"
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no endpoints", std::nullopt, "no update endpoint configured"},
      {"an http endpoint", nlohmann::json{"http://api.pelmora.test/app-update/{{target}}"},
       "update endpoint is not https: http://api.pelmora.test/app-update/{{target}}"},
      {"the build's endpoints", nlohmann::json(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = named_context();
    auto& entry = context.configuration.facility_settings["updater"];
    if (!c.endpoints) {
      entry.erase("endpoints");
    } else if (!c.endpoints->is_null()) {
      entry["endpoints"] = *c.endpoints;
    }
    int transports = 0;
    auto platform = fake_platform();
    platform.executable = "/nonexistent/pelmora";
    // Counts its calls and always fails, which gives updater() a known stopping point once the
    // endpoints have been accepted, without any network.
    platform.update_transport = [&] {
      ++transports;
      return std::expected<std::shared_ptr<UpdateTransport>, std::string>(
          std::unexpected("no transport in this test"));
    };
    AppBuilder builder;
    builder.updater();
    auto core = AppCore::create(std::move(builder), std::move(context), std::move(platform));
    // The build succeeds even with unusable endpoints. They are judged only when the updater is
    // asked for, unlike the public key, whose faults fail the build.
    ASSERT_TRUE(core.has_value()) << core.error().message;
    auto updater = (*core)->updater();
    ASSERT_FALSE(updater.has_value());
    EXPECT_EQ(updater.error().code, UpdateError::Code::Setup);
    // With usable endpoints the platform's transport is the next thing asked for.
    EXPECT_EQ(updater.error().message, c.error.value_or("no transport in this test"));
    // A bad endpoint must stop updater() before the transport is asked for, so the count is 0 in
    // those rows and 1 in the last.
    EXPECT_EQ(transports, c.error ? 0 : 1);
  }

  // A builder without updater() still gives a working core; asking it for the updater returns an
  // error that says why there is none.
  auto without = AppCore::create(AppBuilder{}, named_context(), fake_platform());
  ASSERT_TRUE(without.has_value());
  auto updater = (*without)->updater();
  ASSERT_FALSE(updater.has_value());
  EXPECT_EQ(updater.error().message, "the updater facility is not registered");
}

TEST(AppCore, TheDeepLinkComesFromTheLaunchArgumentsUnderTheConfiguredSchemes) {
  struct Case {
    std::vector<std::string> arguments;
    PageAnswer answer;
  };
  const Case cases[] = {
      {{"PELMORA://open/x"}, PageAnswer(nlohmann::ordered_json::array({"PELMORA://open/x"}))},
      {{"other://open/x"}, PageAnswer(nullptr)},
      {{}, PageAnswer(nullptr)},
  };
  for (const Case& c : cases) {
    AppBuilder builder;
    builder.deep_link();
    auto context = named_context();
    context.configuration.facility_settings["deep-link"] = {
        {"desktop", {{"schemes", {"pelmora"}}}}};
    auto platform = fake_platform();
    platform.launch_arguments = c.arguments;
    auto core = AppCore::create(std::move(builder), std::move(context), std::move(platform));
    ASSERT_TRUE(core.has_value()) << core.error().message;
    // "No link" is an answer of JSON null. An empty optional from ask would mean the command gave
    // no answer, and that fails the comparison.
    EXPECT_EQ(ask(**core, "deep-link", "get_current"), c.answer);
  }
}

// Tests install their handler before the application is built; the back end's must not replace
// it, or a test would open a real browser.
TEST(AppCore, KeepsADefaultHandlerInstalledBeforeTheBuild) {
  // Two separate lists show which of the two handlers received the URL.
  std::vector<std::string> installed;
  std::vector<std::string> platforms;
  // Has to come before AppCore::create, because the build is the step that could put the
  // platform's handler in place.
  set_default_handler(
      {.open_url = [&](std::string url) { installed.push_back(url); }, .reveal_item = {}});
  auto platform = fake_platform();
  platform.default_handler = {.open_url = [&](std::string url) { platforms.push_back(url); },
                              .reveal_item = {}};
  auto core = AppCore::create(AppBuilder{}, named_context(), std::move(platform));
  ASSERT_TRUE(core.has_value());
  default_handler().open_url("https://pelmora.test/");
  EXPECT_EQ(installed, std::vector<std::string>{"https://pelmora.test/"});
  EXPECT_TRUE(platforms.empty());
  // The handler outlives this test's core and its closure refers to a local list, so it is cleared
  // before that list goes away.
  set_default_handler({});
}

// A page's listener hears what native code sends to its window, and nothing sent elsewhere or
// through another application.
TEST(AppCore, EventsReachTheListeningPagesOfTheirOwnApplication) {
  testing::FakeApp app(
      {.authority = app_context::build_permission_authority().value(), .command_handler = {}});
  // The second application gets a window with the same label, so a delivery that went by label
  // alone would show up in the wrong place.
  testing::FakeApp other;
  for (const char* label : {"main", "upload-settings"})
    ASSERT_TRUE(app.create_window({.label = label}));
  ASSERT_TRUE(other.create_window({.label = "upload-settings"}));
  std::optional<PageAnswer> answer;
  app.send_page_request(PageRequest{
      .command = "plugin:event|listen",
      .page_url = "pelmora-app://localhost/upload-settings.html",
      // As the page's JSON arrives: the handler number is unsigned.
      .arguments = nlohmann::json::parse(R"({"event": "pending-upload-info", "handler": 7})"),
      .window_label = "upload-settings",
      .webview_label = "upload-settings",
      .responder = PageResponder([&](PageAnswer a) { answer = std::move(a); }),
  });
  // Two separate questions: whether the command answered at all, and whether the answer was a
  // success. Without a registered listener the rest would prove nothing.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error().dump();

  // "main" does not listen: no failure, nothing delivered.
  EXPECT_TRUE(app.events().emit_to("main", "pending-upload-info", 1));
  // The payloads 1, 2 and 3 differ so that the message which arrives can be traced to the emit
  // that sent it.
  EXPECT_TRUE(other.events().emit_to("upload-settings", "pending-upload-info", 2));
  EXPECT_TRUE(app.events().emit_to("upload-settings", "pending-upload-info", 3));
  // Deliveries wait in each application's posted work, so both queues must run before the absence
  // of a message means anything.
  app.run_posted();
  other.run_posted();

  const auto delivered = app.page_events("upload-settings");
  // Must stop the test on failure, because delivered[0] is read next.
  ASSERT_EQ(delivered.size(), 1u);
  const auto message = nlohmann::json::parse(delivered[0]);
  EXPECT_EQ(message["event"], "pending-upload-info");
  EXPECT_EQ(message["handler"], 7);
  EXPECT_EQ(message["payload"], 3);
  EXPECT_TRUE(app.page_events("main").empty());
  EXPECT_TRUE(other.page_events("upload-settings").empty());
}

// Generations are handed out once per committed document, across windows, and never again.
TEST(AppCore, EveryCommittedDocumentGetsAGenerationOfItsOwn) {
  testing::FakeApp app;
  // 0 stands for a window without a committed document, both before the first commit and after the
  // window is removed.
  EXPECT_EQ(app.core().document("main"), 0u);
  std::vector<std::uint64_t> seen;
  // "main" is listed twice because a second commit in the same window must also get a new number.
  for (const char* label : {"main", "upload-settings", "main"}) {
    app.commit_page(label);
    seen.push_back(app.core().document(label));
  }
  app.remove_window("main");
  EXPECT_EQ(app.core().document("main"), 0u);
  // Removing one window leaves the generation of the other untouched.
  EXPECT_EQ(app.core().document("upload-settings"), seen[1]);
  app.commit_page("main");  // a new window under the old label
  seen.push_back(app.core().document("main"));
  // A set drops duplicates, so equal sizes mean that the four generations recorded differ from one
  // another.
  EXPECT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()).size(), seen.size());
  // A real document numbered 0 could not be told from no document.
  EXPECT_EQ(std::ranges::count(seen, 0u), 0);
}

// The listen command as "upload-settings.html" sends it, from the document the window shows.
void listen_in_settings_page(testing::FakeApp& app, std::uint64_t handler) {
  std::optional<PageAnswer> answer;
  app.send_page_request(PageRequest{
      .command = "plugin:event|listen",
      .page_url = "pelmora-app://localhost/upload-settings.html",
      .arguments = {{"event", "pending-upload-info"}, {"handler", handler}},
      .window_label = "upload-settings",
      .webview_label = "upload-settings",
      .responder = PageResponder([&](PageAnswer a) { answer = std::move(a); }),
  });
  // A failed ASSERT leaves only this helper, so a caller that depends on the listener has to check
  // for the failure itself.
  ASSERT_TRUE(answer.has_value() && answer->has_value());
}

// What reached the pages of "upload-settings": "handler:payload".
std::vector<std::string> reached_settings_pages(const testing::FakeApp& app) {
  std::vector<std::string> out;
  // page_events gives everything that has reached the pages so far, so results add up over a test:
  // "7:1" is still there once "8:3" arrives.
  for (const auto& text : app.page_events("upload-settings")) {
    const auto message = nlohmann::json::parse(text);
    out.push_back(message["handler"].dump() + ":" + message["payload"].dump());
  }
  return out;
}

// A delivery is queued for the document whose listener it is; when the window has committed
// another document (or closed) by the time it would reach the page, it is dropped.
TEST(AppCore, EventsForADocumentNeverReachTheNextOne) {
  testing::FakeApp app(
      {.authority = app_context::build_permission_authority().value(), .command_handler = {}});
  ASSERT_TRUE(app.create_window({.label = "upload-settings"}).has_value());
  app.commit_page("upload-settings");
  // Each document registers its own handler number, 7 and then 8, so the result shows which
  // document an event reached.
  listen_in_settings_page(app, 7);
  if (::testing::Test::HasFatalFailure()) return;
  app.events().emit_to("upload-settings", "pending-upload-info", 1);
  app.run_posted();
  EXPECT_EQ(reached_settings_pages(app), std::vector<std::string>{"7:1"});

  app.events().emit_to("upload-settings", "pending-upload-info", 2);  // queued for the first
  // The commit falls between the emit and run_posted, so payload 2 is still queued for handler 7
  // when that document goes away.
  app.commit_page("upload-settings");
  listen_in_settings_page(app, 8);
  app.events().emit_to("upload-settings", "pending-upload-info", 3);
  app.run_posted();
  // Payload 2 is gone for good: it is not passed on to handler 8, although that listener has the
  // same window and event name.
  EXPECT_EQ(reached_settings_pages(app), (std::vector<std::string>{"7:1", "8:3"}));

  app.events().emit_to("upload-settings", "pending-upload-info", 4);
  // Closing the window while payload 4 is queued has the same effect as a new commit. The record
  // of earlier deliveries can still be read afterwards.
  app.remove_window("upload-settings");
  app.run_posted();
  EXPECT_EQ(reached_settings_pages(app), (std::vector<std::string>{"7:1", "8:3"}));
}

// An answer reaches the calling document on the main thread, and only while its window still
// shows that document.
TEST(AppCore, AnswersForADocumentNeverReachTheNextOne) {
  testing::FakeApp app;
  app.commit_page("main");
  std::vector<int> reached;
  auto responder = [&] {
    // The document number is read when the responder is made, which ties the answer to the
    // document shown at that moment and not at the time of the reply.
    return app.core().responder_for(
        app, "main", app.core().document("main"),
        [&](PageAnswer answer) { reached.push_back(answer->get<int>()); });
  };
  auto from_worker = [](PageResponder& r, int value) {
    // join makes the worker finish resolving before the next line runs, so the order of steps is
    // fixed and `r` stays valid for the thread.
    std::thread([&] { r.resolve(value); }).join();
  };

  auto on_main = responder();
  on_main.resolve(1);  // the test's thread is the main thread: at once
  auto shown = responder();
  from_worker(shown, 2);
  // The worker's answer 2 is only posted so far; it reaches the page when the main thread runs its
  // queue.
  EXPECT_EQ(reached, std::vector<int>{1});
  app.run_posted();
  EXPECT_EQ(reached, (std::vector<int>{1, 2}));

  auto late = responder();
  // Answer 3 is posted while its document is still shown, but the queue runs after the commit, so
  // the check must happen at delivery and not at resolve.
  from_worker(late, 3);
  auto later = responder();
  app.commit_page("main");
  app.run_posted();
  // This one resolves on the main thread, where an answer would arrive at once, but its document
  // has already been replaced. Neither 3 nor 4 arrives.
  later.resolve(4);
  EXPECT_EQ(reached, (std::vector<int>{1, 2}));
}

// The bridge's message reaches the program only from the document the window has committed;
// what the program answers comes back as the bridge's answer text.
TEST(AppCore, PageMessagesFromTheCommittedDocumentReachTheProgram) {
  std::vector<std::string> handled;
  testing::FakeApp app({.authority = {}, .command_handler = [&](Invocation& invocation) {
                          // Records command, arguments and document token as one text, for
                          // example: get_item {"id":4} t1. One comparison then covers all three
                          // fields.
                          handled.push_back(invocation.command + " " + invocation.arguments.dump() +
                                            " " + invocation.document.token);
                          // A fixed answer, so every handled case must send back the same reply
                          // text.
                          invocation.responder.resolve(nlohmann::ordered_json{{"size", 3}});
                          return true;
                        }});
  ASSERT_TRUE(app.create_window({.label = "main"}).has_value());
  app.commit_page("main");
  const std::string page = "https://pelmora.test/files?folder=1";
  // The bridge script's fields, changed by `fields`; a null field is left out.
  auto message = [&](nlohmann::json fields = nlohmann::json::object()) {
    // A complete message carries the core's own key and the stamp URL, document token and command
    // as texts. Each case starts from these four and changes one.
    nlohmann::json call{{"key", app.core().invoke_key()},
                        {"url", "https://pelmora.test/files"},
                        {"doc", "t1"},
                        {"cmd", "get_item"}};
    for (const auto& [name, value] : fields.items()) {
      // JSON null serves as the mark for "leave this out", so {"doc", nullptr} gives a message
      // without "doc" and not one with a null in it.
      if (value.is_null()) {
        call.erase(name);
      } else {
        call[name] = value;
      }
    }
    return call.dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> committed;
    std::string message;
    std::optional<std::string> handled;  // none: dropped unanswered
  };
  const Case cases[] = {
      {"a call with arguments", page, message({{"args", {{"id", 4}}}}), "get_item {\"id\":4} t1"},
      {"a call without arguments", page, message(), "get_item {} t1"},
      {"stamped on the same origin, another path", page,
       message({{"url", "https://PELMORA.test/share/abc"}}), "get_item {} t1"},
      {"stamped by a document of another origin", page,
       message({{"url", "https://other.test/files"}}), std::nullopt},
      {"no committed URL", std::nullopt, message(), std::nullopt},
      {"stamped by an opaque document", "about:blank", message({{"url", "about:blank"}}),
       std::nullopt},
      {"no JSON", page, "{\"key\":", std::nullopt},
      {"no object", page, "[1]", std::nullopt},
      {"a field missing", page, message({{"doc", nullptr}}), std::nullopt},
      {"a field not text", page, message({{"cmd", 1}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is shared by all cases through the command handler's closure, so it is emptied
    // before each one.
    handled.clear();
    std::vector<std::string> replies;
    app.core().handle_page_message(app, "main", c.committed, c.message,
                                   [&](std::string text) { replies.push_back(std::move(text)); });
    // Runs whatever was queued, so that an empty reply list below means dropped and not merely
    // pending.
    app.run_posted();
    if (c.handled) {
      EXPECT_EQ(handled, std::vector<std::string>{*c.handled});
      // The answer object is wrapped under "value" next to an "ok" flag, and one message brings
      // exactly one reply.
      EXPECT_EQ(replies, std::vector<std::string>{R"({"ok":true,"value":{"size":3}})"});
    } else {
      EXPECT_TRUE(handled.empty());
      // A refused message gets no error reply either: the program does not see it and the page
      // hears nothing back.
      EXPECT_TRUE(replies.empty());
    }
  }
}

TEST(AppCore, PageAnswerTextIsWhatThePageApiReads) {
  // ordered_json keeps the order of insertion, so "b" stays before "a"; a plain json object would
  // sort its keys.
  EXPECT_EQ(page_answer_text(PageAnswer(nlohmann::ordered_json{{"b", 1}, {"a", 2}})),
            R"({"ok":true,"value":{"b":1,"a":2}})");
  // The byte FF is not valid UTF-8, and a strict dump would throw on it. The text must carry the
  // replacement character, bytes EF BF BD, instead.
  EXPECT_EQ(page_answer_text(std::unexpected(nlohmann::ordered_json("no \xff way"))),
            "{\"ok\":false,\"value\":\"no \xEF\xBF\xBD way\"}");
}

// A label names one live window; it is free again once that window is gone.
TEST(AppCore, ALabelNamesOneLiveWindow) {
  testing::FakeApp app;
  auto first = app.create_window({.label = "main"});
  ASSERT_TRUE(first.has_value());
  auto second = app.create_window({.label = "main"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, HostError::Code::LabelTaken);
  EXPECT_EQ(second.error().message, "a window with the label \"main\" already exists");
  // The refused attempt must not take over the label, which still leads to the first window.
  EXPECT_EQ(app.window("main"), *first);
  app.remove_window("main");
  EXPECT_EQ(app.window("main"), nullptr);
  // After the removal the label can be used again, so names are held by live windows and not kept
  // for the life of the application.
  EXPECT_TRUE(app.create_window({.label = "main"}).has_value());
}

// A default window icon of the wrong shape fails every window, not the build.
TEST(AppCore, AWindowIconOfTheWrongShapeFailsEveryWindow) {
  struct Case {
    std::uint32_t width, height;
    // The size must be width x height x 4: 2 x 2 needs 16 bytes, so 15 fails. An icon of 0 x 0
    // with no bytes fits that product and is refused all the same.
    std::size_t bytes;
    bool shaped;
  } cases[] = {{2, 2, 16, true}, {2, 2, 15, false}, {0, 0, 0, false}, {2, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto context = named_context();
    context.default_window_icon = app_context::Image{
        .pixels = std::vector<std::uint8_t>(c.bytes), .width = c.width, .height = c.height};
    auto core = AppCore::create(AppBuilder{}, std::move(context), fake_platform());
    ASSERT_TRUE(core.has_value());
    // An icon of the wrong shape is not handed out at all: the core returns null for it.
    EXPECT_EQ((*core)->default_window_icon() != nullptr, c.shaped);
    // The reason is kept until a window is wanted; may_create_window then answers with BuildFailed
    // even though the build itself went through.
    auto allowed = (*core)->may_create_window("main");
    EXPECT_EQ(allowed.has_value(), c.shaped);
    if (!c.shaped) {
      EXPECT_EQ(allowed.error().code, HostError::Code::BuildFailed);
      EXPECT_EQ(allowed.error().message,
                "the default window icon is not width x height RGBA pixels");
    }
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
