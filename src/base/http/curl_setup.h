#pragma once
// libcurl's process-wide set-up, done once before the first handle of any client: OpenSSL as the
// TLS back end, then curl_global_init. Any thread; start-up calls it before other threads run,
// since curl_global_init is not thread-safe in every libcurl.

namespace pelmora_desktop::http {

// Only the first call does anything; later calls return once it has finished.
void set_up_curl();

}  // namespace pelmora_desktop::http
