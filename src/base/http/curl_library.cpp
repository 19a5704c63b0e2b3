#include "src/base/http/curl_library.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "src/base/failure/failure.h"
#include "src/base/http/detail/curl_loader.h"

namespace pelmora_desktop::http {
namespace {

// Binds one function; after the first that is missing, the rest are skipped.
template <class Function>
void bind(void* library, const char* name, Function& slot, std::string& missing) {
  if (!missing.empty()) {
    return;
  }
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    missing = name;
    return;
  }
  slot = reinterpret_cast<Function>(symbol);
}

std::string dlerror_text() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

CurlLoad load_curl(const std::string& library_name, const CurlSetUp& set_up) {
  // Every relocation now, on the loading thread, rather than at each function's first call.
  void* library = ::dlopen(library_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return std::unexpected(fmt::format("libcurl could not be loaded: {}", dlerror_text()));
  }
  CurlFunctions curl;
  std::string missing;
  bind(library, "curl_global_sslset", curl.global_sslset, missing);
  bind(library, "curl_global_init", curl.global_init, missing);
  bind(library, "curl_easy_init", curl.easy_init, missing);
  bind(library, "curl_easy_cleanup", curl.easy_cleanup, missing);
  bind(library, "curl_easy_setopt", curl.easy_setopt, missing);
  bind(library, "curl_easy_getinfo", curl.easy_getinfo, missing);
  bind(library, "curl_easy_perform", curl.easy_perform, missing);
  bind(library, "curl_easy_strerror", curl.easy_strerror, missing);
  bind(library, "curl_slist_append", curl.slist_append, missing);
  bind(library, "curl_slist_free_all", curl.slist_free_all, missing);
  bind(library, "curl_url", curl.url, missing);
  bind(library, "curl_url_cleanup", curl.url_cleanup, missing);
  bind(library, "curl_url_set", curl.url_set, missing);
  bind(library, "curl_url_get", curl.url_get, missing);
  bind(library, "curl_url_strerror", curl.url_strerror, missing);
  bind(library, "curl_free", curl.free, missing);
  bind(library, "curl_multi_init", curl.multi_init, missing);
  bind(library, "curl_multi_cleanup", curl.multi_cleanup, missing);
  bind(library, "curl_multi_setopt", curl.multi_setopt, missing);
  bind(library, "curl_multi_add_handle", curl.multi_add_handle, missing);
  bind(library, "curl_multi_remove_handle", curl.multi_remove_handle, missing);
  bind(library, "curl_multi_socket_action", curl.multi_socket_action, missing);
  bind(library, "curl_multi_info_read", curl.multi_info_read, missing);
  if (!missing.empty()) {
    ::dlclose(library);
    return std::unexpected(
        fmt::format("libcurl could not be loaded: {} has no {}", library_name, missing));
  }
  set_up(curl);
  return curl;  // the library stays loaded for the rest of the process
}

}  // namespace

void set_up_curl(const CurlFunctions& curl) {
  // Other threads run meanwhile, but none calls libcurl before this has ended (they wait for the
  // loading), which is all curl_global_init asks of them.
  // CURLSSLSET_TOO_LATE means a back end was already chosen; that choice stands.
  curl.global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
  curl.global_init(CURL_GLOBAL_DEFAULT);
}

// Shared with the loading thread, which may outlive the loader.
struct CurlLoader::State {
  State(std::string name, CurlSetUp set_up_with)
      : library_name(std::move(name)), set_up(std::move(set_up_with)) {}

  const std::string library_name;
  const CurlSetUp set_up;
  std::mutex mutex;
  std::condition_variable changed;
  bool thread_started = false;  // the loading is the thread's
  bool released = false;        // the thread may load
  bool claimed = false;         // a caller is loading on its own thread
  // Written once, before `done`; read without the lock once `done` is seen.
  std::optional<CurlLoad> outcome;
  std::atomic<bool> done{false};

  void load() {
    CurlLoad loaded = load_curl(library_name, set_up);
    {
      std::lock_guard lock(mutex);
      outcome.emplace(std::move(loaded));
      done.store(true, std::memory_order_release);
    }
    changed.notify_all();
  }

  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

CurlLoader::CurlLoader(std::string library_name, CurlSetUp set_up)
    : state_(std::make_shared<State>(std::move(library_name), std::move(set_up))) {}

void CurlLoader::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->thread_started || state_->claimed) {
      return;
    }
    state_->thread_started = true;
  }
  try {
    std::thread([state = state_] {
      pthread_setname_np(pthread_self(), "pelmora-curl");
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->released; });
      }
      state->load();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the first caller of wait() loads, as if nothing had begun it.
    {
      std::lock_guard lock(state_->mutex);
      state_->thread_started = false;
    }
    state_->changed.notify_all();
  }
}

void CurlLoader::release() {
  state_->release();
}

const CurlLoad& CurlLoader::wait() {
  State& state = *state_;
  if (state.done.load(std::memory_order_acquire)) {
    return *state.outcome;
  }
  std::unique_lock lock(state.mutex);
  state.released = true;
  state.changed.notify_all();
  while (!state.done.load(std::memory_order_relaxed)) {
    if (!state.thread_started && !state.claimed) {
      state.claimed = true;
      lock.unlock();
      state.load();
      break;
    }
    state.changed.wait(lock);
  }
  return *state.outcome;
}

namespace {

CurlLoader& process_loader() {
  // Never destroyed: clients may still be used while static objects are torn down.
  static auto* loader = new CurlLoader("libcurl.so.4", set_up_curl);
  return *loader;
}

}  // namespace

const CurlFunctions& loaded_curl() {
  const CurlLoad& curl = wait_for_curl();
  if (!curl) {
    base::fail("libcurl used without a client that found it loaded: " + curl.error());
  }
  return *curl;
}

void start_loading_curl() {
  process_loader().start();
}

void release_curl_loading() {
  process_loader().release();
}

const CurlLoad& wait_for_curl() {
  return process_loader().wait();
}

}  // namespace pelmora_desktop::http
