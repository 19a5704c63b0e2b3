#include "src/telemetry/send.h"

#include <curl/curl.h>
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "src/base/failure/failure.h"
#include "src/base/http/curl_library.h"
#include "src/base/http/status_phrase.h"
#include "src/telemetry/detail/telemetry_log.h"
#include "src/telemetry/payloads.h"

namespace pelmora_desktop::telemetry {
namespace {

thread_local bool this_thread_sends = false;

// A self-contained easy handle on the send thread, rather than the program's HttpClient: that
// client completes on the runtime, so a crash report would need a free runtime worker, which a
// crashing worker or a blocked pool may not leave.
struct CurlEasy {
  const http::CurlFunctions& functions;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  ~CurlEasy() {
    if (handle) functions.easy_cleanup(handle);
    functions.slist_free_all(headers);
  }
};

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

bool append_header(CurlEasy& curl, const std::string& line) {
  curl_slist* grown = curl.functions.slist_append(curl.headers, line.c_str());
  if (!grown) return false;
  curl.headers = grown;
  return true;
}

// What a send thread and its spawner share; outlives whichever lets go last.
struct Completion {
  std::function<void()> on_end;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr failure;

  void finish(std::exception_ptr thrown) {
    if (on_end) on_end();
    {
      std::lock_guard lock(mutex);
      failure = std::move(thrown);
      done = true;
    }
    ended.notify_all();
  }
};

}  // namespace

void send_payload(const TelemetrySettings& settings, const nlohmann::json& payload) {
  const auto log = detail::telemetry_log();
  const std::string body = encode_payload(payload);

  // A crash report must not depend on libcurl: without it the payload is dropped like any other
  // that cannot be sent.
  const http::CurlLoad& library = http::wait_for_curl();
  if (!library) {
    log->warn("telemetry: failed to build HTTP client: {}", library.error());
    return;
  }
  CurlEasy curl{*library};
  curl.handle = library->easy_init();
  if (!curl.handle) {
    log->warn("telemetry: failed to build HTTP client: libcurl could not make a handle");
    return;
  }
  // Lower case and in this order; the empty Expect keeps libcurl from waiting for a 100 Continue
  // that would spend a crash report's time.
  if (!append_header(curl, "content-type: application/json") ||
      !append_header(curl, "x-api-key: " + settings.collector_key) ||
      !append_header(curl, "Expect:")) {
    log->warn("telemetry: failed to build HTTP client: out of memory for the headers");
    return;
  }
  char error_text[CURL_ERROR_SIZE] = {};
  CURLcode set = CURLE_OK;
  const auto option = [&](CURLoption name, auto value) {
    if (set == CURLE_OK) set = library->easy_setopt(curl.handle, name, value);
  };
  option(CURLOPT_ERRORBUFFER, error_text);
  option(CURLOPT_URL, settings.collector_url.c_str());
  // The key must never travel in the clear.
  option(CURLOPT_PROTOCOLS_STR, "https");
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout.count()));
  option(CURLOPT_HTTPHEADER, curl.headers);
  option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  option(CURLOPT_POSTFIELDS, body.data());
  option(CURLOPT_WRITEFUNCTION, discard_body);
  if (set != CURLE_OK) {
    log->warn("telemetry: failed to build HTTP client: {}", library->easy_strerror(set));
    return;
  }

  const CURLcode sent = library->easy_perform(curl.handle);
  if (sent != CURLE_OK) {
    log->warn("telemetry: failed to send payload: {}",
              error_text[0] != '\0' ? error_text : library->easy_strerror(sent));
    return;
  }
  long status = 0;
  library->easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    log->warn("telemetry: collector returned status {}",
              http::status_text(static_cast<int>(status)));
  }
}

void spawn_send_thread(SendJob job, Wait wait, std::chrono::milliseconds budget) {
  auto completion = std::make_shared<Completion>();
  completion->on_end = std::move(job.on_end);
  std::thread thread;
  try {
    thread = std::thread([job = std::move(job), completion, wait]() mutable {
      pthread_setname_np(pthread_self(), "faro-send");
      this_thread_sends = true;
      if (wait == Wait::Detached) {
        job.post(job.settings, job.payload);
        completion->finish(nullptr);
        return;
      }
      std::exception_ptr thrown;
      try {
        job.post(job.settings, job.payload);
      } catch (...) {
        thrown = std::current_exception();
      }
      completion->finish(std::move(thrown));
    });
  } catch (const std::system_error& e) {
    detail::telemetry_log()->warn("telemetry: failed to spawn send thread: {}", e.what());
    completion->finish(nullptr);
    return;
  }

  if (wait == Wait::Detached) {
    thread.detach();
    return;
  }
  std::unique_lock lock(completion->mutex);
  const bool done = completion->ended.wait_for(lock, budget, [&] { return completion->done; });
  const std::exception_ptr failure = completion->failure;
  lock.unlock();
  if (!done) {
    // The request runs on past the budget only when the client misbehaves; the caller goes on.
    thread.detach();
    return;
  }
  thread.join();
  if (failure) {
    detail::telemetry_log()->warn("telemetry: send thread panicked: {}",
                                  base::describe_exception(failure));
  }
}

bool on_send_thread() {
  return this_thread_sends;
}

}  // namespace pelmora_desktop::telemetry
