/*
 * Keeps the facilities by name under one mutex; find hands out shared ownership, or null for an
 * unknown name.
 */
#include "src/host/core/page_facility.h"

namespace pelmora_desktop::host {

bool FacilityRegistry::add(std::shared_ptr<PageFacility> facility) {
  std::scoped_lock lock(mutex_);
  // Copied first, because facility is moved from in the next statement.
  std::string name = facility->name();
  return facilities_.emplace(std::move(name), std::move(facility)).second;
}

std::shared_ptr<PageFacility> FacilityRegistry::find(std::string_view name) const {
  std::scoped_lock lock(mutex_);
  auto it = facilities_.find(name);
  return it == facilities_.end() ? nullptr : it->second;
}

}  // namespace pelmora_desktop::host
