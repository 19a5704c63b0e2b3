#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) as the package version is written.
// Plain values: any thread.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmora_desktop::app_context {

struct VersionError {
  enum class Code { Empty, BadNumber, LeadingZero, BadIdentifier, MissingPart, TrailingText };
  Code code;
  std::string message;
};

struct SemanticVersion {
  // A pre-release identifier is numeric or alphanumeric; the two compare differently.
  using Identifier = std::variant<std::uint64_t, std::string>;

  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<Identifier> pre_release;
  std::string build;

  // Precedence only: build metadata never ranks a version, so 2.1.3+build.7 is equivalent to
  // 2.1.3 and no newer. == stays exact and tells the two apart.
  std::weak_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const = default;

  std::string to_string() const;
};

std::expected<SemanticVersion, VersionError> parse_semantic_version(std::string_view text);

}  // namespace pelmora_desktop::app_context
