#include "config/permissions.h"

#include <algorithm>

#include "config/local_origin.h"
#include "src/base/text/utf8.h"
#include "src/base/url/url.h"

namespace pelmora_desktop::app_context {
namespace {

// One character of a label, a pattern or a URL text. Deliberately not the lossy reading: an
// ill-formed byte stands for itself, as a value that no well-formed character has (U+DC80..U+DCFF,
// surrogates), so that text still matches byte for byte against a literal pattern. Replacing it
// by U+FFFD would let different labels match alike, and an overlong form must never pass for the
// character it imitates (an overlong "/" in "https:\xC0\xAF\xC0\xAF...").
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const base::Utf8Character character = base::decode_utf8(text.substr(pos));
  if (character.code_point) {
    pos += character.length;
    return *character.code_point;
  }
  return 0xDC00 + static_cast<unsigned char>(text[pos++]);
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

bool token_matches_one(const LabelPattern::Token& token, char32_t c) {
  using Kind = LabelPattern::Token::Kind;
  switch (token.kind) {
    case Kind::Literal:
      return token.literal == c;
    case Kind::AnyOne:
      return true;
    case Kind::Class: {
      const bool in = std::ranges::any_of(
          token.ranges, [c](const LabelPattern::Range& r) { return r.first <= c && c <= r.last; });
      return in != token.negated;
    }
    case Kind::AnyRun:
      return false;
  }
  return false;
}

}  // namespace

std::expected<LabelPattern, LabelPatternError> LabelPattern::compile(std::string_view source) {
  using Kind = Token::Kind;
  LabelPattern pattern;
  pattern.source_ = std::string(source);
  const std::vector<char32_t> chars = code_points(source);
  auto fail = [&](std::string message) {
    return std::unexpected(LabelPatternError{std::string(source), std::move(message)});
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == U'?') {
      pattern.tokens_.push_back(Token{.kind = Kind::AnyOne});
    } else if (c == U'*') {
      // A run of stars means the same as one.
      if (pattern.tokens_.empty() || pattern.tokens_.back().kind != Kind::AnyRun) {
        pattern.tokens_.push_back(Token{.kind = Kind::AnyRun});
      }
    } else if (c == U'[') {
      Token token{.kind = Kind::Class};
      std::size_t j = i + 1;
      if (j < chars.size() && chars[j] == U'!') {
        token.negated = true;
        ++j;
      }
      // A "]" first in the class is a member, not the end.
      bool first = true;
      bool closed = false;
      while (j < chars.size()) {
        if (chars[j] == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        const char32_t low = chars[j];
        if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          const char32_t high = chars[j + 2];
          if (high < low)
            return fail("invalid range in character class at position " + std::to_string(i));
          token.ranges.push_back({low, high});
          j += 3;
        } else {
          token.ranges.push_back({low, low});
          ++j;
        }
      }
      if (!closed) return fail("unclosed character class at position " + std::to_string(i));
      pattern.tokens_.push_back(std::move(token));
      i = j;
    } else {
      pattern.tokens_.push_back(Token{.kind = Kind::Literal, .literal = c});
    }
  }
  return pattern;
}

bool LabelPattern::matches(std::string_view text) const {
  using Kind = Token::Kind;
  const std::vector<char32_t> chars = code_points(text);
  // Greedy matching with one backtrack point: the last star seen.
  std::size_t t = 0, c = 0;
  std::optional<std::size_t> star_token;
  std::size_t star_char = 0;
  while (c < chars.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Kind::AnyRun) {
      star_token = t++;
      star_char = c;
    } else if (t < tokens_.size() && token_matches_one(tokens_[t], chars[c])) {
      ++t;
      ++c;
    } else if (star_token) {
      t = *star_token + 1;
      c = ++star_char;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Kind::AnyRun) ++t;
  return t == tokens_.size();
}

bool context_matches(const GrantContext& context, const CallerOrigin& origin) {
  if (std::holds_alternative<LocalContext>(context)) {
    return std::holds_alternative<LocalCaller>(origin);
  }
  const auto* caller = std::get_if<RemoteCaller>(&origin);
  if (caller == nullptr) return false;
  const auto& remote = std::get<RemoteContext>(context);
  if (!remote.test || !*remote.test) return false;
  return (*remote.test)(caller->url).value_or(false);
}

std::optional<std::vector<PermissionGrant>> PermissionAuthority::find_grants(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    const CallerOrigin& origin) const {
  if (auto denied_it = denied.find(key); denied_it != denied.end()) {
    for (const PermissionGrant& grant : denied_it->second) {
      if (context_matches(grant.context, origin)) return std::nullopt;
    }
  }
  auto it = allowed.find(key);
  if (it == allowed.end()) return std::nullopt;
  auto any_matches = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns,
                               [label](const LabelPattern& p) { return p.matches(label); });
  };
  std::vector<PermissionGrant> kept;
  for (const PermissionGrant& grant : it->second) {
    if (!context_matches(grant.context, origin)) continue;
    if (any_matches(grant.webview_patterns, webview_label) ||
        any_matches(grant.window_patterns, window_label)) {
      kept.push_back(grant);
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool is_local_page(std::string_view url) {
  // Read as the web view reads its address, so that no spelling of the local origin (letter
  // case, blanks, user information) passes for another origin or the other way round.
  const auto parsed = base::parse_url(url);
  return parsed && parsed->origin() == local_app_origin;
}

}  // namespace pelmora_desktop::app_context
