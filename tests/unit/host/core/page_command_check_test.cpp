/*
 * Sends page requests through handle_page_request and checks who ran, with how many grants, or
 * which refusal came back. Bridge holds what the check needs: permission tables, a facility
 * registry, a handler for plain command names, and one list in which facilities and handler record
 * their calls. A request must first carry the right invoke key; then the tables decide on
 * "plugin:facility|command" names, and only after that is the facility looked up and asked. Tables
 * of rows drive most tests through check_rows, using either this build's permissions or small
 * hand-made ones.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/permission_manifests.h"
#include "src/host/core/page_command_check.h"

namespace pelmora_desktop::host {
namespace {

using app_context::PermissionAuthority;

// The key the check expects, and the one send uses unless told otherwise. The wrong-key test
// derives its near misses from it, one character short and in upper case.
constexpr std::string_view key = "k3y-of-this-process!";
constexpr std::string_view main_page = "pelmora-app://localhost/index.html";
constexpr std::string_view settings_page = "pelmora-app://localhost/upload-settings.html";
constexpr std::string_view web_app = "https://app.pelmora.test/dashboard";

struct Call {
  std::string target;  // "facility/command" or the program command's name
  // How many permission entries let the call through; 0 for a call that skipped the tables.
  std::size_t grants;
  std::string window;
};

// Knows every command but the ones it is told it lacks; records and answers "ok".
class RecordingFacility final : public PageFacility {
 public:
  // The list is shared by reference with the Bridge and must outlive the facility. Sharing it lets
  // a row prove that exactly one target ran, whichever kind it was.
  RecordingFacility(std::string name, std::vector<Call>& calls, std::set<std::string> lacks = {})
      : name_(std::move(name)), calls_(calls), lacks_(std::move(lacks)) {}
  const std::string& name() const override { return name_; }
  bool handle(Invocation& invocation) override {
    // Returns before recording or answering, which leaves the responder unused so that the caller
    // can reply "Command lacked not found".
    if (lacks_.contains(invocation.command)) return false;
    calls_.push_back(
        {name_ + "/" + invocation.command, invocation.grants.size(), invocation.window_label});
    invocation.responder.resolve("ok");
    return true;
  }

 private:
  std::string name_;
  std::vector<Call>& calls_;
  std::set<std::string> lacks_;
};

// The flag tells silence from a reply, which the value alone cannot show: a request with a wrong
// key gets no answer at all.
struct Answer {
  bool answered = false;
  PageAnswer value;
};

// The handler captures this object's address, so a Bridge has to stay where it was built and is
// not to be copied or moved.
struct Bridge {
  explicit Bridge(PermissionAuthority authority) : authority(std::move(authority)) {
    handler = [this](Invocation& invocation) {
      // Only these two plain names are known. False for others makes the caller answer "not
      // found", as for "native_auth_statuS".
      if (invocation.command != "native_auth_status" && invocation.command != "report_shell_error")
        return false;
      calls.push_back({invocation.command, invocation.grants.size(), invocation.window_label});
      invocation.responder.resolve(nullptr);
      return true;
    };
  }

  void add(std::string name, std::set<std::string> lacks = {}) {
    // Adding a name twice fails here. The assertion leaves only this helper, not the calling test,
    // which then runs on with the failure recorded.
    ASSERT_TRUE(facilities.add(std::make_shared<RecordingFacility>(name, calls, lacks)));
  }

  // Delivers one request as a page at the given address would and returns what has been answered
  // by the time handle_page_request returns. The window label doubles as the web view's label.
  Answer send(std::string command, std::string window, std::string_view url,
              std::string_view sent_key = key) {
    // Shared with the responder's callback, so the callback has a valid place to write however
    // long the responder is kept.
    auto answer = std::make_shared<Answer>();
    PageRequest request{
        .command = std::move(command),
        .page_url = std::string(url),
        .invoke_key = std::string(sent_key),
        .arguments = nlohmann::json::object(),
        .window_label = window,
        .webview_label = window,
        .app = nullptr,
        .responder = PageResponder([answer](PageAnswer value) {
          answer->answered = true;
          answer->value = std::move(value);
        }),
    };
    // The check is put together anew for each request from the Bridge's current members, so a test
    // may set channel_fetch_key after construction and before sending.
    handle_page_request(PageCommandCheck{.authority = authority,
                                         .invoke_key = key,
                                         .facilities = facilities,
                                         .command_handler = handler,
                                         .channel_fetch_key = channel_fetch_key},
                        std::move(request));
    return *answer;
  }

  LockedAuthority authority;
  FacilityRegistry facilities;
  CommandHandler handler;
  // Unset unless a test names a key; when set, that one command passes without a grant.
  std::optional<std::string_view> channel_fetch_key;
  std::vector<Call> calls;
};

// What a request came to: a facility or the handler ran (target and grants), or a refusal text.
struct Row {
  std::string command;
  std::string window;
  std::string_view url;
  std::string target;      // empty: refused
  std::size_t grants = 0;  // with a target
  std::string refusal{};   // without one
};

// The refusal quotes the whole command as sent, "plugin:window|close" for example. Replies from
// the later stages name only the facility or the part after "|", so the text shows which stage
// turned the request down.
Row refused(std::string command, std::string window, std::string_view url) {
  std::string text = "Command " + command + " not allowed by ACL";
  return Row{command, window, url, "", 0, text};
}

// Sends each row and compares the outcome. A failed ASSERT ends the loop, so the rows after it go
// unchecked.
void check_rows(Bridge& bridge, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "'" << row.command << "' in '" << row.window << "' at " << row.url);
    // The Bridge serves all rows, so the record is emptied to count this request's calls alone.
    bridge.calls.clear();
    Answer answer = bridge.send(row.command, row.window, row.url);
    ASSERT_TRUE(answer.answered);
    if (row.target.empty()) {
      // A refusal must also mean that nothing ran, not just that an error came back.
      EXPECT_TRUE(bridge.calls.empty());
      ASSERT_FALSE(answer.value.has_value());
      EXPECT_EQ(answer.value.error(), nlohmann::ordered_json(row.refusal));
    } else {
      // Exactly one call: neither a second facility nor the handler may see the same request. The
      // check also guards the index reads below.
      ASSERT_EQ(bridge.calls.size(), 1u);
      EXPECT_EQ(bridge.calls[0].target, row.target);
      EXPECT_EQ(bridge.calls[0].grants, row.grants);
      EXPECT_EQ(bridge.calls[0].window, row.window);
      EXPECT_TRUE(answer.value.has_value());
    }
  }
}

PermissionAuthority production_authority() {
  auto authority = app_context::build_permission_authority();
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  EXPECT_TRUE(authority.has_value());
  return std::move(*authority);
}

// The registered facilities know every command, so a refusal here comes from the tables and not
// from a missing command. "plugin:nosuch|thing" gets the same refusal although no such facility
// exists, since the tables are asked before the registry.
TEST(PageCommandCheck, ThisProgramsTablesDecideFacilityCommands) {
  Bridge bridge(production_authority());
  for (const char* name :
       {"app", "deep-link", "dialog", "event", "image", "log", "menu", "notification", "opener",
        "path", "resources", "tray", "updater", "webview", "window"}) {
    bridge.add(name);
  }
  // Permission belongs to the full key: set_title is allowed for the tray and refused for the
  // window. It depends on the window label too, so updater check passes in "main" and is refused
  // in "upload-settings".
  const std::vector<Row> rows = {
      refused("plugin:updater|check", "upload-settings", settings_page),
      {"plugin:updater|check", "main", main_page, "updater/check", 1},
      {"plugin:updater|download_and_install", "main", main_page, "updater/download_and_install", 1},
      refused("plugin:updater|install", "upload-settings", settings_page),
      {"plugin:event|listen", "upload-settings", settings_page, "event/listen", 2},
      {"plugin:event|emit", "upload-settings", settings_page, "event/emit", 2},
      {"plugin:event|unlisten", "main", main_page, "event/unlisten", 2},
      {"plugin:window|title", "main", main_page, "window/title", 1},
      {"plugin:window|internal_toggle_maximize", "upload-settings", settings_page,
       "window/internal_toggle_maximize", 1},
      refused("plugin:window|toggle_maximize", "main", main_page),
      refused("plugin:window|set_title", "main", main_page),
      {"plugin:tray|set_title", "main", main_page, "tray/set_title", 1},
      {"plugin:resources|close", "main", main_page, "resources/close", 1},
      refused("plugin:window|close", "main", main_page),
      {"plugin:app|host_version", "upload-settings", settings_page, "app/host_version", 1},
      refused("plugin:app|default_window_icon", "main", main_page),
      refused("plugin:app|default_window_icon", "upload-settings", settings_page),
      refused("plugin:dialog|open", "main", main_page),
      refused("plugin:log|log", "upload-settings", settings_page),
      {"plugin:deep-link|get_current", "main", main_page, "deep-link/get_current", 1},
      refused("plugin:deep-link|register", "main", main_page),
      {"plugin:opener|open_url", "upload-settings", settings_page, "opener/open_url", 1},
      refused("plugin:opener|open_path", "main", main_page),
      {"plugin:notification|show", "upload-settings", settings_page, "notification/show", 1},
      {"plugin:webview|internal_toggle_devtools", "main", main_page,
       "webview/internal_toggle_devtools", 1},
      // The service's web application in "main" is remote: no facility command at all.
      refused("plugin:event|listen", "main", web_app),
      refused("plugin:opener|open_url", "main", web_app),
      refused("plugin:window|title", "main", web_app),
      refused("plugin:app|version", "main", "pelmora-app://localhost:8080/index.html"),
      refused("plugin:app|version", "main", "http://localhost/index.html"),
      // Labels match exactly.
      refused("plugin:window|title", "Main", main_page),
      refused("plugin:window|title", "main ", main_page),
      refused("plugin:event|listen", "upload-settings2", settings_page),
      refused("plugin:event|listen", "settings", settings_page),
      // Keys match whole and exactly.
      refused("plugin:window|title|extra", "main", main_page),
      refused("plugin:app", "main", main_page),
      refused("plugin:window|Title", "main", main_page),
      refused("plugin:window|title ", "main", main_page),
      refused("plugin:Window|title", "main", main_page),
      refused("plugin:nosuch|thing", "main", main_page),
      // Plain names skip the tables, from any page.
      {"native_auth_status", "main", web_app, "native_auth_status", 0},
      {"report_shell_error", "upload-settings", settings_page, "report_shell_error", 0},
      {"Plugin:window|title", "main", main_page, "", 0, "Command Plugin:window|title not found"},
      {"native_auth_statuS", "main", main_page, "", 0, "Command native_auth_statuS not found"},
      {"", "main", main_page, "", 0, "Command  not found"},
  };
  check_rows(bridge, rows);
}

// Builds a grant that names nothing but a window pattern. The compiled pattern is dereferenced
// unchecked, so the text passed in must be a valid one.
app_context::PermissionGrant grant_for(std::string_view window) {
  app_context::PermissionGrant grant;
  grant.window_patterns.push_back(*app_context::LabelPattern::compile(window));
  return grant;
}

TEST(PageCommandCheck, AfterTheTablesTheRegistryAndHandlerAnswer) {
  PermissionAuthority authority;
  // Allowed by the tables but never registered, so the request gets past the permission check and
  // fails at the registry with "plugin gone not found".
  authority.allowed["plugin:gone|thing"] = {grant_for("main")};
  authority.allowed["plugin:kit|known"] = {grant_for("main")};
  authority.allowed["plugin:kit|lacked"] = {grant_for("main")};
  authority.allowed["plugin:kit|known|more"] = {grant_for("main")};
  authority.allowed["plugin:kit"] = {grant_for("main")};
  Bridge bridge(std::move(authority));
  // Lacks the empty command as well: "plugin:kit" has no "|", so its command part is empty and the
  // reply reads "Command  not found" with two spaces.
  bridge.add("kit", {"lacked", ""});
  // The exemption compares the whole key and ignores window and page, so it holds in "other" and
  // from the remote page. The same name ending in 02 is refused like any key without a grant.
  bridge.channel_fetch_key = "plugin:kit|fetch_channel_data01";
  const std::vector<Row> rows = {
      {"plugin:gone|thing", "main", main_page, "", 0, "plugin gone not found"},
      {"plugin:kit|known", "main", main_page, "kit/known", 1},
      {"plugin:kit|lacked", "main", main_page, "", 0, "Command lacked not found"},
      // A key allowed as a whole reaches the facility by its split: the command is cut at "|".
      {"plugin:kit|known|more", "main", main_page, "kit/known", 1},
      {"plugin:kit", "main", main_page, "", 0, "Command  not found"},
      // The channel key passes without a grant, from a remote page too.
      {"plugin:kit|fetch_channel_data01", "main", web_app, "kit/fetch_channel_data01", 0},
      {"plugin:kit|fetch_channel_data01", "other", main_page, "kit/fetch_channel_data01", 0},
      refused("plugin:kit|fetch_channel_data02", "main", main_page),
  };
  check_rows(bridge, rows);
}

TEST(PageCommandCheck, AnApplicationManifestSubjectsPlainNamesToTheTables) {
  PermissionAuthority authority;
  // With this set, plain names need a grant too. The handler knows report_shell_error, yet the
  // name is refused because the tables have no entry for it.
  authority.app_manifest_present = true;
  authority.allowed["native_auth_status"] = {grant_for("main")};
  Bridge bridge(std::move(authority));
  check_rows(bridge, {
                         {"native_auth_status", "main", main_page, "native_auth_status", 1},
                         refused("native_auth_status", "upload-settings", settings_page),
                         refused("report_shell_error", "main", main_page),
                     });
}

TEST(PageCommandCheck, AWrongKeyGetsNoAnswerAndNeverShowsTheExpectedKey) {
  Bridge bridge(production_authority());
  bridge.add("window");
  // Longer than the real key and holding a raw newline and a quote, which would break the log line
  // in two if they were written out unescaped.
  const std::string long_key = std::string(40, 'A') + "\n\"x";
  for (std::string_view wrong :
       {std::string_view(""), key.substr(0, key.size() - 1), std::string_view(long_key),
        std::string_view("K3Y-OF-THIS-PROCESS!")}) {
    SCOPED_TRACE(wrong);
    ::testing::internal::CaptureStderr();
    Answer answer = bridge.send("plugin:window|title", "main", main_page, wrong);
    // Ends the capture, which has to happen before the next round starts another.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(answer.answered);
    EXPECT_TRUE(bridge.calls.empty());
    // The log may say that the key was wrong but must not contain the one expected.
    EXPECT_EQ(err.find(key), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line, page input escaped
    EXPECT_NE(err.find("invoke key"), std::string::npos) << err;
  }
  // The right key with a plain name still passes.
  EXPECT_TRUE(bridge.send("native_auth_status", "main", web_app).answered);
}

// A second facility of the same name is turned away and the first stays in place. Lookup minds
// letter case and gives null for an unknown name.
TEST(FacilityRegistry, KeepsTheFirstFacilityOfAName) {
  FacilityRegistry registry;
  std::vector<Call> calls;
  auto first = std::make_shared<RecordingFacility>("opener", calls);
  EXPECT_TRUE(registry.add(first));
  EXPECT_FALSE(registry.add(std::make_shared<RecordingFacility>("opener", calls)));
  EXPECT_EQ(registry.find("opener"), first);
  EXPECT_EQ(registry.find("Opener"), nullptr);
}

}  // namespace
}  // namespace pelmora_desktop::host
