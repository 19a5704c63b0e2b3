#pragma once
// The session side of telemetry: the build's collector settings, the context every payload of one
// run shares, and the one-time cell that holds it. Pure functions and a thread-safe cell: any
// thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "src/base/random/random.h"

namespace pelmora_desktop::telemetry {

// Where payloads go and the key that admits them. An empty key means the build has none: then
// telemetry sends nothing and keeps no marker. The key is never logged.
struct TelemetrySettings {
  std::string collector_url;
  std::string collector_key;
};

struct TelemetryContext {
  std::string app_version;
  std::string session_id;
  // Absent when the data folder could not be resolved or created, or when something other than a
  // regular file holds the marker's place.
  std::optional<std::filesystem::path> marker_path;
  std::string platform = "windows";
};

// Holds at most one context: the first offer stays, later ones are dropped. Readers on any thread
// see either nothing or that first context, which then never changes.
class ContextCell {
 public:
  ContextCell() = default;
  ~ContextCell();
  ContextCell(const ContextCell&) = delete;
  ContextCell& operator=(const ContextCell&) = delete;

  void offer(TelemetryContext context);
  // Valid as long as the cell lives.
  const TelemetryContext* get() const { return context_.load(std::memory_order_acquire); }

 private:
  std::atomic<const TelemetryContext*> context_{nullptr};
};

// A random (version 4) UUID in lower-case 8-4-4-4-12 form: 36 characters.
std::string new_session_id(const base::RandomBytes& random = base::random_bytes);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds truncated; a time before 1970 counts as 1970.
std::string format_timestamp(std::chrono::system_clock::time_point now);
std::string format_timestamp();

}  // namespace pelmora_desktop::telemetry
