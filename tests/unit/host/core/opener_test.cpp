// The link opener's page commands under this build's URL scope, and the new-window rule.
#include <gtest/gtest.h>

#include "config/permission_manifests.h"
#include "src/host/core/opener_facility.h"

namespace pelmora_desktop::host {
namespace {

// Runs open_url against the permission tables of this build and records what reaches the default
// handler, so a refusal is checked twice: by its text and by nothing having been opened.
TEST(OpenerTest, OpenUrlWithinTheScopeOnly) {
  LockedAuthority authority(app_context::build_permission_authority().value());
  auto opener = make_opener_facility(authority);
  std::vector<std::string> opened;
  set_default_handler(
      {.open_url = [&](std::string url) { opened.push_back(std::move(url)); }, .reveal_item = {}});

  struct Case {
    nlohmann::json arguments;
    std::optional<std::string> refusal;  // none: opened and answered with null
  };
  const Case cases[] = {
      {{{"url", "https://pelmora.test/s/abc"}}, std::nullopt},
      {{{"url", "mailto:someone@pelmora.test"}}, std::nullopt},
      {{{"url", "tel:+81-3-0000"}}, std::nullopt},
      {{{"url", "http://127.0.0.2/"}, {"with", nullptr}}, std::nullopt},
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "HTTPS://pelmora.test/"}}, "Not allowed to open url HTTPS://pelmora.test/"},
      {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
      {{{"url", "https://pelmora.test/"}, {"with", "firefox"}},
       "Not allowed to open url https://pelmora.test/ with firefox"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so an address opened by an earlier one cannot satisfy or spoil this
    // one.
    opened.clear();
    std::optional<PageAnswer> answer;
    Invocation invocation{.command = "open_url",
                          .arguments = c.arguments,
                          .responder = PageResponder([&](PageAnswer a) { answer = std::move(a); })};
    // True means only that the facility knows the command. A refusal returns true as well and
    // arrives through the responder, before handle returns.
    ASSERT_TRUE(opener->handle(invocation));
    ASSERT_TRUE(answer.has_value()) << c.arguments.dump();
    if (c.refusal) {
      EXPECT_EQ(*answer, std::unexpected(nlohmann::ordered_json(*c.refusal)));
      EXPECT_TRUE(opened.empty());
    } else {
      EXPECT_EQ(*answer, PageAnswer(nullptr)) << c.arguments.dump();
      EXPECT_EQ(opened, std::vector<std::string>{c.arguments["url"].get<std::string>()});
    }
  }
  // The installed handler refers to the local vector, so an empty one takes its place before that
  // vector goes away.
  set_default_handler({});
}

// An address goes out only from the "main" window, with a user gesture, and with a lower-case
// http, https, mailto or tel scheme at its very start; one leading space is enough to keep it in.
TEST(OpenerTest, NewWindowRequestsThatGoToTheDefaultHandler) {
  struct Case {
    const char* label;
    const char* url;
    UserGesture gesture;
    bool goes;
  };
  // For mail addresses the query's field names decide, whole, in any letter case and after
  // percent-decoding: "%61ttach" reads as "attach" and is held back, while "attached" and
  // "x-attach" pass. The field needs no value to count, an empty piece between two "&" hides
  // nothing, and "attach" as a subject's value is harmless to the decision.
  const Case cases[] = {
      {"main", "https://pelmora.test/x", UserGesture::Present, true},
      {"main", "http://pelmora.test/x", UserGesture::Present, true},
      {"main", "mailto:a@pelmora.test", UserGesture::Present, true},
      {"main", "tel:1", UserGesture::Present, true},
      {"main", "https://pelmora.test/x", UserGesture::Absent, false},
      {"upload-settings", "https://pelmora.test/x", UserGesture::Present, false},
      {"main", "HTTPS://pelmora.test/x", UserGesture::Present, false},
      {"main", "file:///etc/passwd", UserGesture::Present, false},
      {"main", "pelmora-app://localhost/index.html", UserGesture::Present, false},
      {"main", " https://pelmora.test/", UserGesture::Present, false},
      // A mail address goes, unless its query names a file for the mail program to attach.
      {"main", "mailto:a@pelmora.test?subject=draft&body=see%20attached", UserGesture::Present,
       true},
      {"main", "mailto:a@pelmora.test?subject=attach&body=attachment", UserGesture::Present, true},
      {"main", "mailto:a@pelmora.test?attached=1&x-attach=2", UserGesture::Present, true},
      {"main", "mailto:a@pelmora.test?attach=/home/u/.ssh/id_ed25519", UserGesture::Present, false},
      {"main", "mailto:a@pelmora.test?subject=x&attachment=file:///etc/passwd",
       UserGesture::Present, false},
      {"main", "mailto:a@pelmora.test?ATTACH=/etc/passwd", UserGesture::Present, false},
      {"main", "mailto:a@pelmora.test?body=x&AttachMent=%2Fetc%2Fpasswd", UserGesture::Present,
       false},
      {"main", "mailto:a@pelmora.test?%61ttach=/etc/passwd", UserGesture::Present, false},
      {"main", "mailto:a@pelmora.test?attach", UserGesture::Present, false},
      {"main", "mailto:?to=a@pelmora.test&&attachment=/etc/passwd", UserGesture::Present, false},
      // Only mail addresses are read this way.
      {"main", "https://pelmora.test/x?attach=1", UserGesture::Present, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(new_window_goes_to_default_handler(c.label, c.url, c.gesture), c.goes)
        << c.label << " " << c.url << " "
        << (c.gesture == UserGesture::Present ? "with" : "without") << " gesture";
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
