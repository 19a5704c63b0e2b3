#pragma once
// Answers requests to the local page origin from the asset table: path extraction, key forming,
// fallbacks, content type and headers. Stateless over immutable data: any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_configuration.h"
#include "config/asset_table.h"
#include "config/content_policy.h"

namespace pelmora_desktop::app_context {

struct LocalPageResponse {
  int status;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, content type included
  std::string body;
};

struct ResolvedAsset {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy_header;
};

// The normalised path that no table entry (nor any fallback) matched.
struct AssetNotFound {
  std::string path;
};

// The request URL's path on the local origin, read as the web view reads it (src/base/url): query
// and fragment cut, origin stripped; a URL on any other origin gives the empty path.
std::string request_path(std::string_view request_url);

// "a//b/./c/" -> "/a/b/c"; ".." segments stay; a Windows drive or share prefix keeps its place
// in front so that such a key matches no entry.
std::string make_asset_key(std::string_view text);

// The content type of the bytes to serve for the normalised path.
std::string choose_content_type(std::string_view bytes, std::string_view path);

// Normalises the path, looks it up with the fallbacks "{p}.html", "{p}/index.html" and
// "index.html", decodes the file and applies the content policy to HTML pages.
std::expected<ResolvedAsset, AssetNotFound> resolve_asset(
    const AssetSource& assets, const SecuritySettings& security, std::string_view path,
    const base::RandomBytes& random = base::random_bytes);

// The full answer to one request, with the built-in configuration's security settings.
LocalPageResponse local_page_handler(const AssetSource& assets, std::string_view request_url);

// The same with explicit settings and random source (tests, or a host holding its own context).
LocalPageResponse local_page_handler(const AssetSource& assets, const SecuritySettings& security,
                                     std::string_view request_url,
                                     const base::RandomBytes& random = base::random_bytes);

}  // namespace pelmora_desktop::app_context
