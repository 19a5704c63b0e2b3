/*
 * Compares two addresses by the origin the URL parser gives them, so path and query play no part.
 */
#include "src/host/core/page_origin.h"

#include <optional>
#include <string>

#include "config/permissions.h"
#include "src/base/url/url.h"

namespace pelmora_desktop::host {
namespace {

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return std::nullopt;
  return parsed->origin();
}

}  // namespace

bool stamp_matches_page(std::string_view stamp_url, std::string_view page_url) {
  auto stamp = origin_of(stamp_url);
  auto page = origin_of(page_url);
  // Both must be present: two addresses without an origin do not match each other.
  return stamp && page && *stamp == *page;
}

}  // namespace pelmora_desktop::host
