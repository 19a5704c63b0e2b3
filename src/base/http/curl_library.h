#pragma once
// libcurl, loaded at run time instead of at exec: mapping it and the dozen libraries it pulls in
// cost the start of the program tens of milliseconds before main(). Every use of libcurl in the
// program calls it through the table here. Loading ends with libcurl's process-wide set-up:
// OpenSSL as the TLS back end (a back end chosen before stays), then curl_global_init. Any thread.

#include <expected>
#include <string>

#include <curl/curl.h>

namespace pelmora_desktop::http {

// The libcurl functions the program calls, typed from <curl/curl.h>; the variadic setopt and
// getinfo work through these pointers as they do through the functions.
struct CurlFunctions {
  decltype(&::curl_global_sslset) global_sslset = nullptr;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
};

// libcurl loaded and set up, or why it could not be loaded (the loader's text, dlerror's among it).
using CurlLoad = std::expected<CurlFunctions, std::string>;

// Begins libcurl's loading and set-up on a thread of its own and returns at once; start-up calls
// it first. The thread loads once release_curl_loading() or the first wait_for_curl() lets it:
// while the dynamic loader maps a library it holds locks that every thread being created and
// every other library being opened waits for, so start-up lets it go once its window is made.
// Only the first call does anything. Where no thread can be started, the first waiter loads.
void start_loading_curl();

// Lets the loading begun by start_loading_curl go on. Returns at once.
void release_curl_loading();

// libcurl, once loaded. Blocks until the loading has ended: lets the thread of
// start_loading_curl load at once, or loads on this thread when nothing began it. From then on it
// answers at once, always the same value.
const CurlLoad& wait_for_curl();

}  // namespace pelmora_desktop::http
