/*
 * Keeps one set of lists and canned answers behind a single mutex, so code under test can call in
 * on one thread while a test reads the results on another. Operations check the gone flag under
 * that lock before they answer. Nothing is simulated: navigating leaves the canned url as it was,
 * and deleting a cookie leaves the canned cookies in place.
 */
#pragma once
// A dumb stand-in for host::WebView: records scripts, navigations and cookie deletions, answers
// url() and cookies_for_url() with canned values. Any thread.

#include <mutex>
#include <string>
#include <vector>

#include "src/host/web_view.h"

namespace pelmora_desktop::testing {

class FakeWebView final : public host::WebView {
 public:
  FakeWebView(host::App& app, std::string label) : app_(app), label_(std::move(label)) {}

  // Needs no lock, since the label is never changed after construction.
  const std::string& label() const override { return label_; }
  host::App& app() override { return app_; }

  std::expected<void, host::HostError> evaluate_script(std::string script) override {
    std::scoped_lock lock(mutex_);
    if (gone_) return std::unexpected(gone());
    scripts_.push_back(std::move(script));
    return {};
  }
  std::expected<void, host::HostError> navigate(std::string url) override {
    std::scoped_lock lock(mutex_);
    if (gone_) return std::unexpected(gone());
    navigations_.push_back(std::move(url));
    return {};
  }
  std::expected<std::string, host::HostError> url() const override {
    std::scoped_lock lock(mutex_);
    if (gone_) return std::unexpected(gone());
    return url_;
  }
  runtime::Task<std::expected<std::vector<host::Cookie>, host::HostError>> cookies_for_url(
      std::string url) override {
    std::expected<std::vector<host::Cookie>, host::HostError> answer;
    {
      std::scoped_lock lock(mutex_);
      // Recorded before the gone check, so a request to a gone view still shows up here, unlike
      // scripts, navigations and deletions.
      cookie_requests_.push_back(std::move(url));
      answer = gone_ ? std::unexpected(gone()) : cookies_;
    }
    co_return answer;
  }
  runtime::Task<std::expected<void, host::HostError>> delete_cookie(host::Cookie cookie) override {
    std::expected<void, host::HostError> answer;
    {
      // The inner block releases the mutex before co_return, so no lock is held when the coroutine
      // finishes.
      std::scoped_lock lock(mutex_);
      if (gone_) {
        answer = std::unexpected(gone());
      } else {
        deleted_cookies_.push_back(std::move(cookie));
      }
    }
    co_return answer;
  }

  // Canned answers and recorded calls.
  void set_url(std::string url) {
    std::scoped_lock lock(mutex_);
    url_ = std::move(url);
  }
  // Takes an expected, so a test can also supply an error; once the view is gone, WindowGone wins
  // over either.
  void set_cookies(std::expected<std::vector<host::Cookie>, host::HostError> cookies) {
    std::scoped_lock lock(mutex_);
    cookies_ = std::move(cookies);
  }
  // Every later operation fails with WindowGone.
  void set_gone() {
    // FakeWindow calls this with its own mutex held, so calling back into the window from here
    // would deadlock.
    std::scoped_lock lock(mutex_);
    gone_ = true;
  }
  std::vector<std::string> scripts() const {
    std::scoped_lock lock(mutex_);
    return scripts_;
  }
  std::vector<std::string> navigations() const {
    std::scoped_lock lock(mutex_);
    return navigations_;
  }
  std::vector<std::string> cookie_requests() const {
    std::scoped_lock lock(mutex_);
    return cookie_requests_;
  }
  std::vector<host::Cookie> deleted_cookies() const {
    std::scoped_lock lock(mutex_);
    return deleted_cookies_;
  }

 private:
  // Runs with the mutex already held, so it must not lock; it reads only the label.
  host::HostError gone() const {
    return host::HostError{host::HostError::Code::WindowGone,
                           "window \"" + label_ + "\" no longer exists"};
  }

  host::App& app_;
  std::string label_;
  mutable std::mutex mutex_;
  bool gone_ = false;
  std::string url_;
  // Starts as a success holding no cookies.
  std::expected<std::vector<host::Cookie>, host::HostError> cookies_;
  std::vector<std::string> scripts_;
  std::vector<std::string> navigations_;
  std::vector<std::string> cookie_requests_;
  std::vector<host::Cookie> deleted_cookies_;
};

}  // namespace pelmora_desktop::testing
