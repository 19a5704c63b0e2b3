#include "src/host/updater/detail/update_manifest.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "src/base/url/url.h"

namespace pelmora_desktop::host {
namespace {

std::expected<std::string, std::string> text_field(const nlohmann::ordered_json& object,
                                                   const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(std::string("missing field \"") + name + "\"");
  if (!it->is_string()) {
    return std::unexpected(std::string("field \"") + name + "\" is not a string");
  }
  return it->get<std::string>();
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"{{target}}", target}, {"{{arch}}", arch}, {"{{current_version}}", current_version}};
  // One pass, so a value is never read as a placeholder itself.
  std::string url;
  while (!endpoint.empty()) {
    auto found = std::ranges::find_if(
        values, [&](const auto& value) { return endpoint.starts_with(value.first); });
    if (found == std::end(values)) {
      url.push_back(endpoint.front());
      endpoint.remove_prefix(1);
    } else {
      url += found->second;
      endpoint.remove_prefix(found->first.size());
    }
  }
  return url;
}

bool is_https_url(std::string_view url) {
  // The HTTP client gets the text as it stands, so nothing the reading below would drop may be
  // in it.
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
    return false;
  }
  const auto parsed = base::parse_url(url);
  // The web view reads "https:host" as a host too; not every HTTP client does.
  return parsed && parsed->scheme == "https" &&
         url.substr(parsed->scheme.size() + 1).starts_with("//");
}

std::expected<UpdateManifest, std::string> read_update_manifest(std::string_view body) {
  nlohmann::ordered_json json;
  // The library copies and writes a value recursively: a manifest nested a few hundred thousand
  // levels deep would overflow the stack of whoever copies or answers it. The deep part is dropped
  // while reading and the manifest refused.
  bool too_deep = false;
  auto limit_depth = [&too_deep](int depth, nlohmann::ordered_json::parse_event_t event,
                                 nlohmann::ordered_json&) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) &&
        depth >= max_manifest_depth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  try {
    json = nlohmann::ordered_json::parse(body, limit_depth);
  } catch (const nlohmann::ordered_json::exception& e) {
    // Any of the library's errors, a number out of a double's range included, is the body's
    // fault. Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view text = e.what();
    if (auto end = text.find("] "); text.starts_with("[json.exception") && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    return std::unexpected(std::string(text));
  }
  if (too_deep) {
    return std::unexpected(
        fmt::format("the manifest is nested deeper than {} levels", max_manifest_depth));
  }
  if (!json.is_object()) return std::unexpected("the manifest is not a JSON object");
  auto version = text_field(json, "version");
  if (!version) return std::unexpected(version.error());
  auto url = text_field(json, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = text_field(json, "signature");
  if (!signature) return std::unexpected(signature.error());
  auto parsed = app_context::parse_semantic_version(*version);
  if (!parsed) {
    return std::unexpected("field \"version\" is not a semantic version: " +
                           parsed.error().message);
  }
  return UpdateManifest{.version_text = std::move(*version),
                        .version = std::move(*parsed),
                        .url = std::move(*url),
                        .signature = std::move(*signature),
                        .raw = std::move(json)};
}

}  // namespace pelmora_desktop::host
