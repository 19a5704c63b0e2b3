#include "src/base/http/curl_setup.h"

#include <mutex>

#include <curl/curl.h>

namespace pelmora_desktop::http {

void set_up_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    // CURLSSLSET_TOO_LATE means a back end was already chosen; that choice stands.
    curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace pelmora_desktop::http
