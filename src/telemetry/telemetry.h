#pragma once
// Telemetry of one run: the session marker and the unclean-exit report at start, the marker's
// removal at a normal exit, and the reports of crashes and page errors. The program has one
// process-wide Telemetry (the functions at the end); tests make their own. Nothing here fails its
// caller: every failure is logged under "pelmora_desktop::telemetry" and the payload dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/random/random.h"
#include "src/host/paths.h"
#include "src/telemetry/send.h"
#include "src/telemetry/session.h"

namespace pelmora_desktop::host {
class App;
}  // namespace pelmora_desktop::host

namespace pelmora_desktop::telemetry {

// What telemetry takes from the world; tests fix the clock and the identifiers and catch payloads.
struct TelemetryEnvironment {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Measures the windows of page error reports.
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
  base::RandomBytes random = base::random_bytes;
  PayloadPost post = send_payload;
  // The longest a crash report holds the crashing thread.
  std::chrono::milliseconds crash_wait = request_timeout + client_setup_allowance;
};

// Any page may report errors and each report has a thread of its own, so their number is bounded:
// at most this many in flight, and at most this many in one window.
inline constexpr std::size_t max_page_error_sends = 8;
inline constexpr std::chrono::seconds page_error_window{10};

// A page's texts, and the message of a crash, are cut to this many characters each.
inline constexpr std::size_t report_text_characters = 16 * 1024;

class Telemetry {
 public:
  explicit Telemetry(TelemetrySettings settings, TelemetryEnvironment environment = {});
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // False for a build without a collector key: then nothing is sent and no marker is kept.
  bool enabled() const { return !settings_.collector_key.empty(); }

  // Main thread, once, at setup. Fills the context, reports an unclean end of the previous run
  // (without waiting) and writes this run's marker into the data folder. Something other than a
  // regular file in the marker's place is no marker: it is left, with one warning, and this run
  // keeps none. Small blocking file operations only.
  void start(const std::string& app_version, const host::Paths& paths);

  // Main thread, on the final exit event: removes this run's marker.
  void clear_session_marker() const;

  // Sends one exception; before start() with the fallback version "0.1.0" and a fresh identifier.
  // UntilDone waits for the send, at most the environment's crash_wait.
  void report_exception(std::string_view type, std::string value, std::optional<std::string> stack,
                        Wait wait);

  // A page's script error, as the page reported it, each text cut to report_text_characters.
  // Never waits. Dropped while max_page_error_sends are in flight or once that many were sent in
  // the current page_error_window, with one warning per window.
  void report_shell_error_event(std::string message, std::optional<std::string> stack,
                                std::optional<std::string> page);

  // A fatal internal error on the calling thread: reports it with its location and this thread's
  // stack, naming the source file and each frame's program or library by file name only, and
  // waits for the send, at most crash_wait. Does nothing on a send thread. Never throws.
  void report_crash(std::optional<std::string_view> message, const std::source_location& location);

  // The run's context once start() has filled it.
  const TelemetryContext* context() const { return cell_.get(); }

 private:
  TelemetryContext report_context() const;
  std::string timestamp() const;
  void send(nlohmann::json payload, Wait wait, std::function<void()> on_end = {});
  // Takes a page error's place in flight and in the window, or says it must be dropped.
  bool admit_page_error();

  TelemetrySettings settings_;
  TelemetryEnvironment environment_;
  ContextCell cell_;
  // Shared with the send threads, which may outlive this object.
  std::shared_ptr<std::atomic<std::size_t>> page_errors_in_flight_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  struct PageErrorWindow {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> start;
    std::size_t admitted = 0;
    bool warned = false;
  };
  PageErrorWindow page_error_window_;
};

// The process's telemetry. Start-up calls init_telemetry once with the build's settings, before
// the crash handler is installed and before any other thread; later calls change nothing. Until
// then the process's telemetry is a disabled one. It is never destroyed, so a crash may be
// reported while static objects are torn down. Any thread.
void init_telemetry(TelemetrySettings settings);
Telemetry& process_telemetry();

// The process's telemetry, by the names start-up and the crash handler use.
void start_telemetry(const host::App& app);
void clear_session_marker();
void report_shell_error_event(std::string message, std::optional<std::string> stack,
                              std::optional<std::string> page);
void report_crash(std::optional<std::string_view> message, const std::source_location& location);

}  // namespace pelmora_desktop::telemetry
