/*
 * Reads version text into numbers and identifiers, orders versions by precedence and writes them
 * back as text. The parser cuts from the back: build metadata at the first "+", then the
 * pre-release at the first "-", then the three numbers from what is left. That order matters,
 * because each tail may contain characters that separate the parts before it. The first problem
 * found ends the parse with a code and a message, and no partial version is returned.
 */
#include "config/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace pelmora_desktop::app_context {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Returns the bare unexpected value, which converts to the std::expected of each parser here
// whatever its value type.
std::unexpected<VersionError> fail(VersionError::Code code, std::string message) {
  return std::unexpected(VersionError{code, std::move(message)});
}

std::expected<std::uint64_t, VersionError> parse_number(std::string_view text,
                                                        std::string_view what) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) {
    return fail(VersionError::Code::BadNumber,
                "invalid " + std::string(what) + " number '" + std::string(text) + "'");
  }
  // A lone "0" passes; "01" does not.
  if (text.size() > 1 && text.front() == '0') {
    return fail(VersionError::Code::LeadingZero,
                "leading zero in " + std::string(what) + " number '" + std::string(text) + "'");
  }
  // The text is known to be all digits here, so the failure left is overflow: 18446744073709551615
  // fits, one more does not.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return fail(VersionError::Code::BadNumber,
                std::string(what) + " number '" + std::string(text) + "' is too large");
  }
  return value;
}

// Dot-separated identifiers, none empty, each of [0-9A-Za-z-].
std::expected<std::vector<std::string_view>, VersionError> split_identifiers(
    std::string_view text, std::string_view what) {
  // The parts are views into `text` and are valid only as long as its characters are.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // After a trailing dot `start` equals the text's size, where substr still yields an empty
    // view, so "a." is refused as an empty identifier.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return fail(VersionError::Code::BadIdentifier,
                  "invalid " + std::string(what) + " identifier in '" + std::string(text) + "'");
    }
    parts.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::expected<SemanticVersion, VersionError> parse_semantic_version(std::string_view text) {
  if (text.empty()) return fail(VersionError::Code::Empty, "empty version text");
  SemanticVersion version;
  std::string_view rest = text;

  // Build metadata goes first because it may hold dashes: in "1.0.0+a-b" the dash must not start a
  // pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = split_identifiers(rest.substr(plus + 1), "build metadata");
    if (!build) return std::unexpected(build.error());
    // Kept as text, so leading zeros such as "007" survive here, unlike in a numeric pre-release
    // identifier.
    version.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = split_identifiers(rest.substr(dash + 1), "pre-release");
    if (!pre) return std::unexpected(pre.error());
    for (std::string_view id : *pre) {
      // All-digit identifiers are stored as numbers so that 2 ranks below 10; as text "10" would
      // come first.
      if (std::all_of(id.begin(), id.end(), is_digit)) {
        auto number = parse_number(id, "pre-release");
        if (!number) return std::unexpected(number.error());
        version.pre_release.emplace_back(*number);
      } else {
        version.pre_release.emplace_back(std::string(id));
      }
    }
    rest = rest.substr(0, dash);
  }

  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if (i < 2 && dot == std::string_view::npos) {
      return fail(VersionError::Code::MissingPart,
                  "'" + std::string(text) + "' lacks a " + names[i + 1] + " number");
    }
    if (i == 2 && dot != std::string_view::npos) {
      return fail(VersionError::Code::TrailingText,
                  "unexpected text after the patch number in '" + std::string(text) + "'");
    }
    auto number = parse_number(rest.substr(0, dot), names[i]);
    if (!number) return std::unexpected(number.error());
    *fields[i] = *number;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return version;
}

std::weak_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      c != 0) {
    return c;
  }
  // A pre-release ranks below its normal version.
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  // Identifiers are compared pairwise over the shared length, and the first difference decides.
  std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = pre_release[i];
    const auto& b = other.pre_release[i];
    // Numeric identifiers rank below alphanumeric ones (variant index 0 before 1).
    if (a.index() != b.index()) return a.index() <=> b.index();
    if (auto c = a <=> b; c != 0) return c;
  }
  // With all shared identifiers equal the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return pre_release.size() <=> other.pre_release.size();
}

// For a parsed version this gives back the same text, since refusing leading zeros leaves one
// spelling for each number.
std::string SemanticVersion::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    out += i == 0 ? "-" : ".";
    if (const auto* number = std::get_if<std::uint64_t>(&pre_release[i])) {
      out += std::to_string(*number);
    } else {
      out += std::get<std::string>(pre_release[i]);
    }
  }
  if (!build.empty()) out += "+" + build;
  return out;
}

}  // namespace pelmora_desktop::app_context
