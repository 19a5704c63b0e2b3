#pragma once
// One loading of libcurl, done at most once: on a thread of its own when started (once it is let
// go), else on the first caller's. The process has one, behind curl_library.h; tests make their
// own with another library or set-up.

#include <functional>
#include <memory>
#include <string>

#include "src/base/http/curl_library.h"

namespace pelmora_desktop::http {

// What runs once the functions are bound, before anybody gets them.
using CurlSetUp = std::function<void(const CurlFunctions&)>;

// libcurl's process-wide set-up: OpenSSL as the TLS back end, then curl_global_init.
void set_up_curl(const CurlFunctions& curl);

class CurlLoader {
 public:
  CurlLoader(std::string library_name, CurlSetUp set_up);
  CurlLoader(const CurlLoader&) = delete;
  CurlLoader& operator=(const CurlLoader&) = delete;

  // Starts the loading's thread and returns at once; the thread lives on by itself and loads once
  // release() or wait() lets it. Only the first call does anything, and none after wait() began
  // loading on its caller's thread.
  void start();
  // Lets the started thread load; returns at once.
  void release();
  // The outcome. Blocks until the loading has ended: lets the started thread load, or loads on
  // this thread when none was started. The same value for every caller, for the loader's life.
  const CurlLoad& wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// libcurl for a client's own objects (handles, lists, URLs), which exist only once the client's
// creation found it loaded. Used anywhere else without libcurl, it is a fatal internal error.
const CurlFunctions& loaded_curl();

}  // namespace pelmora_desktop::http
