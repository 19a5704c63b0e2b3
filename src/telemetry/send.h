#pragma once
// How payloads reach the collector: one "faro-send" thread per payload, running one HTTPS POST
// with a whole-request limit of 3 seconds and no retry. Failures are logged and the payload is
// dropped. Any thread.

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "src/telemetry/session.h"

namespace pelmora_desktop::telemetry {

inline constexpr std::chrono::milliseconds request_timeout{3000};
// What a waited send may take beyond the request itself: starting the thread and making the
// client.
inline constexpr std::chrono::milliseconds client_setup_allowance{1000};

// POSTs the encoded payload to the collector with a client of its own, made for this payload, and
// logs a failure or a status outside 2xx. Blocks until the answer, a failure or the timeout; meant
// for a send thread.
void send_payload(const TelemetrySettings& settings, const nlohmann::json& payload);

// What a send thread runs: send_payload, or a test's stand-in for it.
using PayloadPost = std::function<void(const TelemetrySettings&, const nlohmann::json&)>;

enum class Wait {
  Detached,   // return at once; nobody waits for the thread
  UntilDone,  // wait until the post has ended, but never beyond the budget
};

struct SendJob {
  PayloadPost post;
  TelemetrySettings settings;
  nlohmann::json payload;
  // Runs on the send thread once the post has ended, or here when no thread could be started.
  std::function<void()> on_end;
};

// Starts a "faro-send" thread (default stack) for the job. A detached thread's exception ends the
// process like any other uncaught one. A waited thread hands its exception back, and it is logged
// here; when the budget runs out first the thread is left to end by itself.
void spawn_send_thread(SendJob job, Wait wait,
                       std::chrono::milliseconds budget = request_timeout + client_setup_allowance);

// True on a send thread. A crash there is not reported, so that a failing send cannot start
// another send and wait for it.
bool on_send_thread();

}  // namespace pelmora_desktop::telemetry
