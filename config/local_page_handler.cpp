/*
 * Turns a request URL into a complete response from an AssetSource. request_path extracts the
 * path, resolve_asset cleans it, tries a fixed list of keys and passes HTML pages through
 * apply_content_policy, and choose_content_type labels the resulting bytes. local_page_handler
 * then adds the headers, or answers with status 500 when no key matched. The one state kept
 * between calls is the security settings of the two-argument overload.
 */
#include "config/local_page_handler.h"

#include <fmt/format.h>

#include "config/asset_log.h"
#include "config/content_sniffer.h"
#include "config/local_origin.h"
#include "src/base/text/utf8.h"
#include "src/base/url/percent_decoding.h"
#include "src/base/url/url.h"

namespace pelmora_desktop::app_context {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of a leading Windows drive ("C:") or share ("\\server\share", "\\?\...") prefix.
std::size_t windows_prefix_length(std::string_view text) {
  if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == ':') return 2;
  // Exactly two leading separators of either kind open a share prefix: "//a/b/c" gives 5, the
  // length of "//a/b", while "///a" gives 0.
  if (text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) &&
      !is_separator(text[2])) {
    // Server (or "?" / "." of a device path), then the share name.
    std::size_t server_end = 2;
    while (server_end < text.size() && !is_separator(text[server_end])) ++server_end;
    if (server_end == text.size()) return server_end;
    std::size_t share_end = server_end + 1;
    while (share_end < text.size() && !is_separator(text[share_end])) ++share_end;
    return share_end;
  }
  return 0;
}

// The form in which the log shows a path: quoted, with quotes, backslashes and controls escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

constexpr std::string_view content_type_header = "Content-Type";

}  // namespace

std::string request_path(std::string_view request_url) {
  const auto url = base::parse_url(request_url);
  if (!url || url->origin() != local_app_origin) return {};
  return url->path;
}

std::string make_asset_key(std::string_view text) {
  std::size_t prefix = windows_prefix_length(text);
  std::string key(text.substr(0, prefix));
  std::string_view rest = text.substr(prefix);
  std::string joined;
  std::size_t start = 0;
  // "<=" admits a last round with start equal to the size, which substr allows; it yields an empty
  // segment that is dropped. For "a/" the rounds start at 0 and 2, and start = 3 ends the loop.
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view segment = rest.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      joined += '/';
      joined += segment;
    }
    start = end + 1;
  }
  if (joined.empty()) joined = "/";
  return key + joined;
}

std::string choose_content_type(std::string_view bytes, std::string_view path) {
  // SVG skips sniffing because such files often begin with "<?xml", which would label them
  // text/xml; the extension table gives image/svg+xml instead.
  if (!ends_with(path, ".svg")) {
    if (auto sniffed = sniff_content_type(bytes); sniffed && *sniffed != "text/plain") {
      return std::string(*sniffed);
    }
  }
  // Without a dot the whole path counts as the extension, so the path "js" maps to
  // text/javascript. The comparison is case-sensitive: "a.CSS" finds no mapping and ends as
  // text/html.
  std::size_t dot = path.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Mapping {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Mapping mappings[] = {
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const Mapping& m : mappings) {
    if (m.extension == extension) return std::string(m.type);
  }
  return "text/html";
}

std::expected<ResolvedAsset, AssetNotFound> resolve_asset(const AssetSource& assets,
                                                          const SecuritySettings& security,
                                                          std::string_view path,
                                                          const base::RandomBytes& random) {
  // One trailing slash goes before decoding, so an encoded "%2F" at the end survives this step.
  // "/docs/" becomes "docs" after the leading slash is removed below, and "/" becomes the empty
  // path.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string p = base::utf8_lossy(base::percent_decode(path));
  if (p.empty()) {
    p = "index.html";
  } else if (p.front() == '/') {
    p.erase(0, 1);
  }

  // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html",
  // once make_asset_key has added the leading slash.
  const std::string candidates[] = {p, p + ".html", p + "/index.html", "index.html"};
  std::optional<std::string> bytes;
  std::string found_key;
  // The loop stops as soon as `bytes` holds a value, even an empty file, which leaves found_key
  // naming the entry that matched.
  for (std::size_t step = 0; step < std::size(candidates) && !bytes; ++step) {
    if (step > 0) {
      log_asset_debug(fmt::format("Asset `{}` not found; fallback to {}", p, candidates[step]));
    }
    found_key = make_asset_key(candidates[step]);
    bytes = assets.get(found_key);
  }
  if (!bytes) return std::unexpected(AssetNotFound{std::move(p)});

  ResolvedAsset resolved;
  // The matched key decides, not the requested path: "docs" may have been answered by "/docs.html"
  // and still needs the policy.
  if (found_key.ends_with(".html")) {
    PolicyApplied applied = apply_content_policy(security, assets, found_key, *bytes, random);
    resolved.bytes = std::move(applied.body);
    resolved.policy_header = std::move(applied.header);
  } else {
    resolved.bytes = std::move(*bytes);
  }
  // The type follows the requested path, not found_key. If "app.js" is missing and index.html
  // answers, sniffing its "<!DOCTYPE html>" start still gives text/html.
  resolved.content_type = choose_content_type(resolved.bytes, p);
  return resolved;
}

LocalPageResponse local_page_handler(const AssetSource& assets, const SecuritySettings& security,
                                     std::string_view request_url,
                                     const base::RandomBytes& random) {
  const std::string path = request_path(request_url);
  auto resolved = resolve_asset(assets, security, path, random);
  LocalPageResponse response;
  if (!resolved) {
    const std::string& p = resolved.error().path;
    log_asset_error(fmt::format("AssetNotFound({})", debug_quoted(p)));
    response.status = 500;
    response.content_type = "text/plain";
    response.headers = {{"Access-Control-Allow-Origin", std::string(local_app_origin)},
                        {std::string(content_type_header), response.content_type}};
    response.body = "asset not found: " + p;
    return response;
  }
  response.status = 200;
  // Must precede the header list, which copies response.content_type.
  response.content_type = std::move(resolved->content_type);
  response.headers = {{"Access-Control-Allow-Origin", std::string(local_app_origin)},
                      {std::string(content_type_header), response.content_type}};
  if (resolved->policy_header) {
    response.headers.emplace_back("Content-Security-Policy", std::move(*resolved->policy_header));
  }
  response.body = std::move(resolved->bytes);
  return response;
}

LocalPageResponse local_page_handler(const AssetSource& assets, std::string_view request_url) {
  // Built on the first call and shared by later ones; C++ makes this initialisation thread-safe.
  static const SecuritySettings security = build_app_configuration().security;
  return local_page_handler(assets, security, request_url);
}

}  // namespace pelmora_desktop::app_context
