#pragma once
// A host facility that page scripts reach under "plugin:<name>|<command>", and the registry of
// them by name that the page-command check looks facilities up in.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/permissions.h"
#include "src/host/page_request.h"

namespace pelmora_desktop::host {

class PageFacility {
 public:
  virtual ~PageFacility() = default;
  virtual const std::string& name() const = 0;
  // Main thread. True when the facility has the command (it then answers the invocation); false
  // leaves the invocation untouched.
  virtual bool handle(Invocation& invocation) = 0;
};

// The registered facilities by name. Any thread.
class FacilityRegistry {
 public:
  // False, changing nothing, when a facility of that name is registered already.
  bool add(std::shared_ptr<PageFacility> facility);
  std::shared_ptr<PageFacility> find(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  app_context::TextMap<std::shared_ptr<PageFacility>> facilities_;
};

}  // namespace pelmora_desktop::host
