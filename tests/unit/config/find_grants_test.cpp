#include <gtest/gtest.h>

#include "config/permissions.h"

namespace pelmora_desktop::app_context {
namespace {

LabelPattern pattern(std::string_view source) {
  auto compiled = LabelPattern::compile(source);
  EXPECT_TRUE(compiled.has_value()) << source;
  return *compiled;
}

PermissionGrant local_grant(std::vector<std::string_view> windows,
                            std::vector<std::string_view> webviews = {},
                            std::optional<std::uint64_t> scope_id = std::nullopt) {
  PermissionGrant grant{.context = LocalContext{}};
  for (auto w : windows) grant.window_patterns.push_back(pattern(w));
  for (auto v : webviews) grant.webview_patterns.push_back(pattern(v));
  grant.scope_id = scope_id;
  return grant;
}

// A remote context whose URL test says yes under "https://ok.test/", cannot decide for
// "https://broken.test/" and says no otherwise.
PermissionGrant remote_grant(std::vector<std::string_view> windows) {
  using Test = std::function<std::optional<bool>(std::string_view)>;
  PermissionGrant grant{
      .context = RemoteContext{
          .pattern = "https://ok.test/*",
          .test = std::make_shared<const Test>([](std::string_view url) -> std::optional<bool> {
            if (url.starts_with("https://broken.test/")) return std::nullopt;
            return url.starts_with("https://ok.test/");
          })}};
  for (auto w : windows) grant.window_patterns.push_back(pattern(w));
  return grant;
}

PermissionAuthority sample_authority() {
  PermissionAuthority authority;
  authority.allowed["plugin:a|local"] = {local_grant({"main"}, {}, 7)};
  authority.allowed["plugin:a|two"] = {local_grant({"main"}, {}, 1), local_grant({"w*"}, {}, 2)};
  authority.allowed["plugin:a|webview"] = {local_grant({"main"}, {"inner-*"})};
  authority.allowed["plugin:a|remote"] = {remote_grant({"main"})};
  authority.allowed["plugin:a|denied_locally"] = {local_grant({"main"})};
  authority.denied["plugin:a|denied_locally"] = {local_grant({"nobody"})};
  authority.allowed["plugin:a|denied_remotely"] = {local_grant({"main"}), remote_grant({"main"})};
  authority.denied["plugin:a|denied_remotely"] = {remote_grant({"nobody"})};
  authority.denied["plugin:a|only_denied"] = {local_grant({"main"})};
  return authority;
}

struct FindCase {
  std::string_view key;
  std::string_view window;
  std::string_view webview;
  CallerOrigin origin;
  std::optional<std::vector<std::uint64_t>> scope_ids;  // the kept grants, by their scope ids
};

TEST(FindGrants, KeepsTheGrantsThatCoverTheCaller) {
  const CallerOrigin local = LocalCaller{};
  const CallerOrigin ok = RemoteCaller{"https://ok.test/page"};
  const CallerOrigin other = RemoteCaller{"https://other.test/page"};
  const CallerOrigin broken = RemoteCaller{"https://broken.test/page"};
  using Ids = std::vector<std::uint64_t>;
  const FindCase cases[] = {
      {"plugin:a|local", "main", "main", local, Ids{7}},
      {"plugin:a|local", "main", "main", ok, std::nullopt},
      {"plugin:a|local", "other", "other", local, std::nullopt},
      {"plugin:a|local ", "main", "main", local, std::nullopt},
      {"plugin:a|Local", "main", "main", local, std::nullopt},
      {"plugin:a", "main", "main", local, std::nullopt},
      {"plugin:a|two", "main", "main", local, Ids{1}},
      {"plugin:a|two", "win", "win", local, Ids{2}},
      // The web-view patterns are tried first, the window patterns failing that.
      {"plugin:a|webview", "elsewhere", "inner-1", local, Ids{0}},
      {"plugin:a|webview", "main", "outer", local, Ids{0}},
      {"plugin:a|webview", "elsewhere", "outer", local, std::nullopt},
      {"plugin:a|remote", "main", "main", ok, Ids{0}},
      {"plugin:a|remote", "main", "main", other, std::nullopt},
      {"plugin:a|remote", "main", "main", broken, std::nullopt},
      {"plugin:a|remote", "main", "main", local, std::nullopt},
      // A denied grant for the caller's origin refuses, whatever window it names.
      {"plugin:a|denied_locally", "main", "main", local, std::nullopt},
      {"plugin:a|denied_remotely", "main", "main", local, Ids{0}},
      {"plugin:a|denied_remotely", "main", "main", ok, std::nullopt},
      {"plugin:a|only_denied", "main", "main", local, std::nullopt},
  };
  const PermissionAuthority authority = sample_authority();
  for (const FindCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.window << " " << c.webview);
    auto grants = authority.find_grants(c.key, c.window, c.webview, c.origin);
    ASSERT_EQ(grants.has_value(), c.scope_ids.has_value());
    if (!grants) continue;
    std::vector<std::uint64_t> ids;
    for (const auto& g : *grants) ids.push_back(g.scope_id.value_or(0));
    EXPECT_EQ(ids, *c.scope_ids);
  }
}

TEST(IsLocalPage, OnlyTheLocalOriginIsLocal) {
  const std::pair<std::string_view, bool> cases[] = {
      {"pelmora-app://localhost/index.html", true},
      {"pelmora-app://localhost/upload-settings.html?x=1#y", true},
      {"pelmora-app://localhost", true},
      {"pelmora-app://localhost?q", true},
      {"pelmora-app://localhost:80/index.html", false},
      {"pelmora-app://user@localhost/index.html", true},
      {"pelmora-app://localhost.evil.test/", false},
      {"pelmora-app://evil.localhost/", false},
      {"pelmora-app://LOCALHOST/", true},
      {"PELMORA-APP://localhost/", true},
      {"pelmora-app:localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"https://app.pelmora.test/dashboard", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(is_local_page(url), local) << url;
}

}  // namespace
}  // namespace pelmora_desktop::app_context
