/*
 * Checks which URLs the "opener" scope of the built authority lets through check_open_url, with
 * and without a named program. Scope values first go through parse_opener_url_scope, and the check
 * then runs over a list of pointers to parsed scopes, so a global and a command scope are judged
 * together. The last test reads the scope through host::LockedAuthority and expects the parsed
 * form to be made once and shared by later lookups.
 */
#include <gtest/gtest.h>

#include "config/permission_manifests.h"
#include "config/permission_opener.h"
#include "src/host/core/page_command_check.h"

namespace pelmora_desktop::app_context {
namespace {

// The opener's global scope as the built authority holds it.
PermissionScope built_url_scope() {
  // value() and at() both throw, so a build that fails or lacks the "opener" key ends the test
  // instead of checking an empty scope. The scope is returned as a copy because the authority is a
  // temporary.
  return build_permission_authority().value().global_scopes.at("opener");
}

struct OpenCase {
  std::string_view url;
  // nullopt means the caller named no program. An empty text still counts as naming one, which is
  // why the last row is refused.
  std::optional<std::string_view> with;
  bool opens;
};

TEST(OpenerUrlScope, OpensMailPhoneAndWebLinksOnly) {
  const OpenerUrlScope scope = parse_opener_url_scope(built_url_scope());
  const OpenCase cases[] = {
      {"https://example.test/a/b?c#d", std::nullopt, true},
      {"http://example.test", std::nullopt, true},
      {"https://", std::nullopt, true},
      {"mailto:someone@example.test", std::nullopt, true},
      {"tel:+81-3-0000-0000", std::nullopt, true},
      {"HTTPS://example.test", std::nullopt, false},
      {"Mailto:someone@example.test", std::nullopt, false},
      {"file:///etc/passwd", std::nullopt, false},
      {"javascript:alert(1)", std::nullopt, false},
      {"https:/example.test", std::nullopt, false},
      {" https://example.test", std::nullopt, false},
      // An overlong "/" is no "/": the text does not begin with "https://".
      {"https:\xC0\xAF\xC0\xAFh.test", std::nullopt, false},
      {"", std::nullopt, false},
      {"https://example.test", "firefox", false},
      {"mailto:someone@example.test", "", false},
  };
  const OpenerUrlScope* scopes[] = {&scope};
  for (const OpenCase& c : cases) {
    auto outcome = check_open_url(scopes, c.url, c.with);
    EXPECT_EQ(outcome.has_value(), c.opens) << c.url;
    if (outcome) continue;
    std::string refusal = "Not allowed to open url " + std::string(c.url);
    if (c.with) refusal += " with " + std::string(*c.with);
    EXPECT_EQ(outcome.error(), refusal);
  }
}

ScopeValue url_entry(std::string url, std::optional<std::string> app = std::nullopt) {
  ScopeValue value;
  // emplace switches the value to its map form and returns a reference into it, so the writes
  // below land in `value`.
  auto& map = value.value.emplace<ScopeValue::Map>();
  map["url"].value = std::move(url);
  if (app) map["app"].value = std::move(*app);
  return value;
}

TEST(OpenerUrlScope, JoinedDenyEntriesWinOverAllowEntries) {
  PermissionScope global = built_url_scope();
  PermissionScope command;
  // The global scope alone would open this host, so the refusal below can only come from the
  // command scope's deny entry.
  command.deny.push_back(url_entry("https://blocked.test/*"));
  command.allow.push_back(url_entry("ftp://*"));
  command.allow.push_back(url_entry("https://viewer.test/*", "viewer"));
  ScopeValue not_an_entry;
  not_an_entry.value = std::string("https://*");  // a bare text is no URL entry
  command.allow.push_back(not_an_entry);

  const OpenerUrlScope parsed_global = parse_opener_url_scope(global);
  const OpenerUrlScope parsed_command = parse_opener_url_scope(command);
  // Three entries were pushed and two remain: the bare text is skipped, neither failing the parse
  // nor allowing anything.
  EXPECT_EQ(parsed_command.allow.size(), 2u);
  const OpenerUrlScope* scopes[] = {&parsed_global, &parsed_command};
  EXPECT_FALSE(check_open_url(scopes, "https://blocked.test/x", std::nullopt).has_value());
  EXPECT_TRUE(check_open_url(scopes, "https://open.test/x", std::nullopt).has_value());
  EXPECT_TRUE(check_open_url(scopes, "ftp://files.test/x", std::nullopt).has_value());
  EXPECT_TRUE(check_open_url(scopes, "https://viewer.test/doc", "viewer").has_value());
  // An entry with an app matches that program name only, and the global web entries do not cover
  // calls that name a program.
  EXPECT_FALSE(check_open_url(scopes, "https://viewer.test/doc", "other").has_value());
}

TEST(OpenerUrlScope, IsParsedOnceThroughTheAuthorityLock) {
  auto authority = build_permission_authority();
  ASSERT_TRUE(authority.has_value());
  host::LockedAuthority locked(std::move(*authority));
  int parses = 0;
  auto parse = [&parses](const PermissionScope& scope) {
    ++parses;
    return parse_opener_url_scope(scope);
  };
  auto first = locked.global_scope_as<OpenerUrlScope>("opener", parse);
  auto second = locked.global_scope_as<OpenerUrlScope>("opener", parse);
  EXPECT_EQ(parses, 1);
  // These are pointers, so equality means both lookups hand out the same parsed object and not two
  // copies with like content.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->allow.size(), 4u);
  // No command scopes in this build: a scope id names nothing.
  EXPECT_EQ(locked.command_scope_as<OpenerUrlScope>(1, parse), nullptr);
}

}  // namespace
}  // namespace pelmora_desktop::app_context
