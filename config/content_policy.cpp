/*
 * Prepares a page and the policy text that goes with it. apply_content_policy parses the
 * configured policy into an ordered list, swaps the page's placeholders for fresh nonces, adds
 * those nonces and the table's hashes to script-src and style-src, and serialises the list. Page
 * and list change together in one call, so each nonce written into the page is also in its policy.
 */
#include "config/content_policy.h"

#include <algorithm>
#include <array>

#include "src/base/text/utf8.h"

namespace pelmora_desktop::app_context {
namespace {

// Directive name -> sources, in the order the policy names them (so the header is stable).
using DirectiveList = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Adds an empty directive when the name is missing. The reference points into the vector and holds
// only until the list grows.
std::vector<std::string>& directive(DirectiveList& list, std::string_view name) {
  for (auto& [n, sources] : list) {
    if (n == name) return sources;
  }
  return list.emplace_back(std::string(name), std::vector<std::string>{}).second;
}

std::vector<std::string>* find_directive(DirectiveList& list, std::string_view name) {
  for (auto& [n, sources] : list) {
    if (n == name) return &sources;
  }
  return nullptr;
}

DirectiveList parse_policy(const ContentPolicy& policy) {
  DirectiveList list;
  if (const auto* directives = std::get_if<PolicyDirectives>(&policy)) {
    // Map input arrives sorted by name, while a policy text keeps its written order.
    list.assign(directives->begin(), directives->end());
    return list;
  }
  std::string_view text = std::get<std::string>(policy);
  while (true) {
    std::size_t semicolon = text.find(';');
    std::string_view part = trim(text.substr(0, semicolon));
    if (!part.empty()) {
      std::vector<std::string> tokens;
      std::size_t start = 0;
      while (true) {
        // In "script-src 'self' https:" the spaces are found at 10 and 17; the last round finds
        // none and takes the rest.
        std::size_t space = part.find(' ', start);
        tokens.emplace_back(
            part.substr(start, space == std::string_view::npos ? space : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
      }
      // part is not empty here, so there is at least one token, and the first is the directive's
      // name.
      std::string name = std::move(tokens.front());
      tokens.erase(tokens.begin());
      // A repeated directive replaces the earlier one.
      if (auto* existing = find_directive(list, name)) {
        *existing = std::move(tokens);
      } else {
        list.emplace_back(std::move(name), std::move(tokens));
      }
    }
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return list;
}

bool locked(const LockedDirectives& locked_directives, std::string_view name) {
  if (const bool* all = std::get_if<bool>(&locked_directives)) return *all;
  const auto& names = std::get<std::vector<std::string>>(locked_directives);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Replaces every placeholder, left to right, each by a fresh nonce; returns the nonces in order.
std::vector<std::string> replace_placeholders(std::string& text, std::string_view placeholder,
                                              const base::RandomBytes& random) {
  std::vector<std::string> nonces;
  // The search goes on behind the nonce just written: with a 19-digit nonce put at 20, it resumes
  // at 39. The placeholder must not be empty, or find would match forever.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + nonces.back().size())) {
    std::array<std::uint8_t, 8> bytes{};
    random(bytes);
    nonces.push_back(nonce_digits(bytes));
    text.replace(at, placeholder.size(), nonces.back());
  }
  return nonces;
}

void extend(DirectiveList& list, std::string_view name, const std::vector<std::string>& nonces,
            const std::vector<std::string_view>& digests) {
  // With nothing to add the directive is not created, which matters because a new script-src or
  // style-src ends the browser's fallback to default-src.
  if (nonces.empty() && digests.empty()) return;
  auto& sources = directive(list, name);
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  for (std::string_view digest : digests) sources.emplace_back(digest);
}

std::string serialise(const DirectiveList& list) {
  std::string out;
  for (const auto& [name, sources] : list) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

}  // namespace

std::string nonce_digits(std::span<const std::uint8_t, 8> bytes) {
  std::uint64_t value = 0;
  // The first byte is the lowest: bytes 1, 1 and six zeros give 1 + 256 = 257. Widening comes
  // before the shift because a shift by up to 56 does not fit an int.
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return std::to_string(value);
}

PolicyApplied apply_content_policy(const SecuritySettings& security, const AssetSource& assets,
                                   std::string_view key, std::string_view page,
                                   const base::RandomBytes& random) {
  std::string text = base::utf8_lossy(page);
  // Without a policy the placeholders stay in the text and random is not called.
  if (!security.content_policy) return {std::move(text), std::nullopt};

  DirectiveList list = parse_policy(*security.content_policy);
  // The digests are views of the hash texts, not of the vector policy_hashes returns, so they stay
  // usable after the loop.
  std::vector<std::string_view> script_digests;
  std::vector<std::string_view> style_digests;
  for (const PolicyHash& hash : assets.policy_hashes(key)) {
    (hash.kind == PolicyHashKind::Script ? script_digests : style_digests).push_back(hash.value);
  }
  // The replacement runs inside this test, so a locked script-src also leaves the page's script
  // placeholders as they are.
  if (!locked(security.locked_directives, "script-src")) {
    extend(list, "script-src", replace_placeholders(text, script_nonce_placeholder, random),
           script_digests);
  }
  if (!locked(security.locked_directives, "style-src")) {
    extend(list, "style-src", replace_placeholders(text, style_nonce_placeholder, random),
           style_digests);
  }
  return {std::move(text), serialise(list)};
}

}  // namespace pelmora_desktop::app_context
