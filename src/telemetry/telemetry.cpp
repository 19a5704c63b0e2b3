/*
 * Ties telemetry together: it sets up the run's session, detects that the previous run left its
 * marker behind, and turns page errors and crashes into payloads for send threads. Starting
 * publishes a context in the cell; later reports copy it, and clearing the marker takes the path
 * from it. Page errors pass a rate limit and do not wait, while crashes wait for their send within
 * a budget. The free functions at the end forward to one process-wide instance, which has to be
 * installed before reports can go out.
 */
#include "src/telemetry/telemetry.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/base/text/excerpt.h"
#include "src/host/app.h"
#include "src/telemetry/detail/session_marker.h"
#include "src/telemetry/detail/telemetry_log.h"
#include "src/telemetry/payloads.h"

namespace pelmora_desktop::telemetry {
namespace {

std::string_view file_name_of(const char* path) {
  std::string_view name = path != nullptr ? path : "";
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name.empty() ? std::string_view("??") : name;
}

// This thread's stack, one frame per line in glibc's form, "name(symbol+0x1f) [0x7f...]", except
// that a program or library is named by its file name only: its folder may be a user's home.
std::string capture_stack() {
  // A deeper stack keeps its 128 innermost frames.
  std::array<void*, 128> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += '\n';
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0) {
      text += fmt::format("?? [{:#x}]", address);
    } else if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
      // The offset counts from the start of the symbol: address 0x5010 in a function at 0x5000
      // shows as "+0x10".
      text += fmt::format("{}({}+{:#x}) [{:#x}]", file_name_of(info.dli_fname), info.dli_sname,
                          address - reinterpret_cast<std::uintptr_t>(info.dli_saddr), address);
    } else {
      // With no symbol known, the offset counts from where the file was loaded, so it stays
      // comparable between runs that load it at different addresses.
      text += fmt::format("{}(+{:#x}) [{:#x}]", file_name_of(info.dli_fname),
                          address - reinterpret_cast<std::uintptr_t>(info.dli_fbase), address);
    }
  }
  return text;
}

}  // namespace

Telemetry::Telemetry(TelemetrySettings settings, TelemetryEnvironment environment)
    : settings_(std::move(settings)), environment_(std::move(environment)) {}

// The order matters: look at the old marker, publish the context, report the previous run, and
// only then write this run's marker. A folder or marker problem costs only the marker; the session
// itself still starts.
void Telemetry::start(const std::string& app_version, const host::Paths& paths) {
  const auto log = detail::telemetry_log();
  if (!enabled()) {
    log->info("telemetry: disabled: this build has no collector key");
    return;
  }
  const std::string session_id = new_session_id(environment_.random);

  std::optional<std::filesystem::path> marker_path;
  if (auto folder = paths.app_data_dir(); !folder) {
    log->warn("telemetry: app_data_dir unavailable: {}", folder.error().message);
  } else {
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) {
      log->warn("telemetry: failed to create app data dir: {}", error.message());
    } else {
      marker_path = *folder / detail::session_marker_name;
    }
  }
  const auto found = marker_path ? detail::marker_kind(*marker_path) : detail::MarkerKind::Nothing;
  if (found == detail::MarkerKind::Other) {
    // Not ours to read, replace or remove; and with no marker of this run's, its end is not
    // reported at the next start.
    log->warn("telemetry: session marker is not a regular file; keeping no marker this run");
    // With the path gone from the context as well, clear_session_marker leaves the foreign object
    // alone.
    marker_path.reset();
  }
  // Published before the send below, which reads the context back from the cell. Reports from
  // other threads carry this session id from here on.
  cell_.offer(TelemetryContext{app_version, session_id, marker_path, "windows"});

  if (marker_path) {
    if (found == detail::MarkerKind::RegularFile) {
      // Has to be read before write_marker truncates the file. An unreadable marker gives an empty
      // id, and the exit is reported all the same.
      std::string previous_session_id = detail::read_marker(*marker_path);
      // Removed before the new one is written, so that if that write fails, the old marker does
      // not normally remain to be reported again at the next start.
      detail::discard_marker(*marker_path);
      log->warn("telemetry: unclean exit marker present; reporting app_unclean_exit");
      if (const TelemetryContext* context = cell_.get()) {
        // Detached, so that a slow collector does not hold up the start.
        send(unclean_exit_payload(*context, std::move(previous_session_id), timestamp()),
             Wait::Detached);
      }
    }
    if (auto written = detail::write_marker(*marker_path, session_id); !written) {
      log->warn("telemetry: failed to write session marker: {}", written.error());
    }
  }
  log->info("telemetry: enabled app=pelmora-app env=prd platform=windows session={}", session_id);
}

void Telemetry::clear_session_marker() const {
  const TelemetryContext* context = cell_.get();
  // There is no context before start has published one, and no path when this run keeps no marker;
  // either way there is nothing to remove.
  if (!context || !context->marker_path) return;
  if (auto removed = detail::remove_marker(*context->marker_path); !removed) {
    detail::telemetry_log()->warn("telemetry: failed to clear session marker: {}", removed.error());
  }
}

void Telemetry::report_exception(std::string_view type, std::string value,
                                 std::optional<std::string> stack, Wait wait) {
  if (!enabled()) return;
  send(exception_payload(report_context(), type, std::move(value), std::move(stack), timestamp()),
       wait);
}

// Two limits apply: how many reports one window admits and how many sends are still running. The
// lock guards the window, but the running count is atomic because send threads lower it without
// the lock.
bool Telemetry::admit_page_error() {
  std::scoped_lock lock(page_error_window_.mutex);
  auto& window = page_error_window_;
  const auto now = environment_.steady_now();
  // A window opens with the first report after the previous one has run out, not at fixed clock
  // times. The steady clock keeps changes of the system time from stretching or cutting it.
  if (!window.start || now - *window.start >= page_error_window) {
    window.start = now;
    window.admitted = 0;
    window.warned = false;
  }
  if (window.admitted < max_page_error_sends) {
    // fetch_add returns the count before the increase. With a limit of 3, say, an old value of 2
    // is admitted and an old value of 3 is refused, and the refused increase is taken back below.
    if (page_errors_in_flight_->fetch_add(1) < max_page_error_sends) {
      ++window.admitted;
      return true;
    }
    page_errors_in_flight_->fetch_sub(1);
  }
  // One warning per window, so that a flood of errors does not flood the log as well.
  if (!window.warned) {
    window.warned = true;
    detail::telemetry_log()->warn(
        "telemetry: too many page error reports; dropping further ones for up to {} s",
        page_error_window.count());
  }
  return false;
}

void Telemetry::report_shell_error_event(std::string message, std::optional<std::string> stack,
                                         std::optional<std::string> page) {
  // The enabled check comes first, so a disabled build takes no slot. Once admitted, a report
  // holds a slot that its send has to give back.
  if (!enabled() || !admit_page_error()) return;
  // A page may send anything: each text is cut before it is copied into the payload.
  std::string value = base::excerpt(message, report_text_characters);
  if (page) page = base::excerpt(*page, report_text_characters);
  // Line feeds are kept because they separate the frames of the stack.
  if (stack) stack = base::excerpt(*stack, report_text_characters, base::LineFeeds::Keep);
  // The last argument gives the slot back when the post has ended, or at once when no thread could
  // be started. It holds its own copy of the counter's pointer and does not reach through this
  // object.
  send(exception_payload(report_context(), shell_error_type,
                         shell_error_value(std::move(value), page), std::move(stack), timestamp()),
       Wait::Detached, [in_flight = page_errors_in_flight_] { in_flight->fetch_sub(1); });
}

void Telemetry::report_crash(std::optional<std::string_view> message,
                             const std::source_location& location) {
  if (!enabled() || on_send_thread()) return;
  try {
    // The message may carry a server's text. The location is cut to its file name, as the
    // frames' are: the build's source folder may be a user's home.
    std::string value = fmt::format(
        "{} @ {}:{}:{}",
        base::excerpt(message.value_or("unknown panic payload"), report_text_characters),
        file_name_of(location.file_name()), location.line(), location.column());
    // The process is about to end and would take a detached send thread with it, hence the wait.
    report_exception(crash_type, std::move(value), capture_stack(), Wait::UntilDone);
  } catch (...) {
    // The handler before this one must still run.
  }
}

TelemetryContext Telemetry::report_context() const {
  if (const TelemetryContext* context = cell_.get()) return *context;
  return TelemetryContext{"0.1.0", new_session_id(environment_.random), std::nullopt, "windows"};
}

std::string Telemetry::timestamp() const {
  return format_timestamp(environment_.now());
}

void Telemetry::send(nlohmann::json payload, Wait wait, std::function<void()> on_end) {
  // The job gets its own copies of the settings and the post function, because a detached thread
  // may still be using them after this call has returned. The budget matters only for a waited
  // send.
  spawn_send_thread(SendJob{environment_.post, settings_, std::move(payload), std::move(on_end)},
                    wait, environment_.crash_wait);
}

namespace {

std::atomic<Telemetry*> installed_telemetry{nullptr};

}  // namespace

void init_telemetry(TelemetrySettings settings) {
  static std::once_flag once;
  // Only the first call installs its settings; later ones are ignored. The instance is not deleted
  // here, so reports can still reach it while the process shuts down.
  std::call_once(once,
                 [&settings] { installed_telemetry.store(new Telemetry(std::move(settings))); });
}

Telemetry& process_telemetry() {
  // The installed pointer is looked up on each call, so callers served by the fallback before
  // init_telemetry get the real instance afterwards.
  if (Telemetry* installed = installed_telemetry.load()) return *installed;
  static Telemetry* disabled = new Telemetry(TelemetrySettings{});
  return *disabled;
}

void start_telemetry(const host::App& app) {
  process_telemetry().start(app.app_version(), app.paths());
}

void clear_session_marker() {
  process_telemetry().clear_session_marker();
}

void report_shell_error_event(std::string message, std::optional<std::string> stack,
                              std::optional<std::string> page) {
  process_telemetry().report_shell_error_event(std::move(message), std::move(stack),
                                               std::move(page));
}

void report_crash(std::optional<std::string_view> message, const std::source_location& location) {
  process_telemetry().report_crash(message, location);
}

}  // namespace pelmora_desktop::telemetry
