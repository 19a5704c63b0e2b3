#pragma once
// The update server's side of a check: the endpoint template and the manifest it answers with.
// Pure functions and values: any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/semantic_version.h"

namespace pelmora_desktop::host {

// What this program asks for: the build of the platform it runs on. An installed package must be
// an executable of that platform (see ExecutableUpdater).
inline constexpr std::string_view update_target = "linux";
inline constexpr std::string_view update_arch = "x86_64";

// Replaces every "{{target}}", "{{arch}}" and "{{current_version}}" in an endpoint template.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// True when `url` is an absolute URL whose scheme (in any letter case) is https and whose host
// the URL parser (src/base/url) reads, opened by "//". A text with a blank or a control character
// is no URL.
bool is_https_url(std::string_view url);

// A 200 answer: {"version": "...", "url": "...", "signature": "..."}; other keys are ignored.
struct UpdateManifest {
  std::string version_text;
  app_context::SemanticVersion version;
  std::string url;
  std::string signature;
  nlohmann::ordered_json raw;
};

// Objects and arrays nested deeper than this refuse the manifest.
inline constexpr int max_manifest_depth = 64;

// The error says what is wrong with the body; it may quote the body's bytes.
std::expected<UpdateManifest, std::string> read_update_manifest(std::string_view body);

}  // namespace pelmora_desktop::host
