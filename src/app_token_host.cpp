/*
 * Adapts the application's main window to what the token hand-over asks of a window. Calls go to
 * the window's web view, and cookies and errors are converted between the host's types and the
 * token's on the way. Failures come back as values that keep the host's message.
 */
#include "src/app_token_host.h"

#include <utility>

#include "config/windows.h"

namespace pelmora_desktop {
namespace {

// Only WindowGone keeps its meaning; every other host code becomes Failed, told apart by the
// message alone.
token::TokenWindowError window_error(host::HostError error) {
  const auto code = error.code == host::HostError::Code::WindowGone
                        ? token::TokenWindowError::Code::WindowGone
                        : token::TokenWindowError::Code::Failed;
  return token::TokenWindowError{code, std::move(error.message)};
}

class WindowTokenWindow final : public token::TokenWindow {
 public:
  explicit WindowTokenWindow(std::shared_ptr<host::Window> window) : window_(std::move(window)) {}

  // Success carries nothing back from the script, not even its value.
  std::expected<void, token::TokenWindowError> evaluate_script(std::string script) override {
    auto dispatched = window_->web_view().evaluate_script(std::move(script));
    if (!dispatched) return std::unexpected(window_error(std::move(dispatched.error())));
    return {};
  }

  // Nothing is awaited in the body, so it takes no hold of its own on the window, unlike the
  // cookie calls.
  runtime::Task<std::expected<std::string, token::TokenWindowError>> url() override {
    auto current = window_->web_view().url();
    if (!current) co_return std::unexpected(window_error(std::move(current.error())));
    co_return std::move(*current);
  }

  runtime::Task<std::expected<std::vector<token::Cookie>, token::TokenWindowError>> cookies(
      std::string url) override {
    // Keep the window alive across the wait: its web view lives as long as it does.
    auto window = window_;
    auto listed = co_await window->web_view().cookies_for_url(std::move(url));
    if (!listed) co_return std::unexpected(window_error(std::move(listed.error())));
    std::vector<token::Cookie> cookies;
    cookies.reserve(listed->size());
    // The strings are moved out of the host's list, which is discarded afterwards. The expiry is
    // not carried over.
    for (auto& cookie : *listed) {
      cookies.push_back(token::Cookie{.name = std::move(cookie.name),
                                      .value = std::move(cookie.value),
                                      .domain = std::move(cookie.domain),
                                      .host_only = cookie.host_only,
                                      .path = std::move(cookie.path)});
    }
    co_return cookies;
  }

  runtime::Task<std::expected<void, token::TokenWindowError>> delete_cookie(
      token::Cookie cookie) override {
    // Held in the coroutine's frame for the wait below, as in cookies().
    auto window = window_;
    // A token cookie has no expiry to pass on, so the host's field stays empty.
    host::Cookie target{.name = std::move(cookie.name),
                        .value = std::move(cookie.value),
                        .domain = std::move(cookie.domain),
                        .host_only = cookie.host_only,
                        .path = std::move(cookie.path),
                        .expires = std::nullopt};
    auto deleting = window->web_view().delete_cookie(std::move(target));
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(window_error(std::move(deleted.error())));
    co_return std::expected<void, token::TokenWindowError>{};
  }

 private:
  std::shared_ptr<host::Window> window_;
};

}  // namespace

std::shared_ptr<token::TokenWindow> AppTokenHost::main_window() {
  // Null when the application has no such window, so callers must check. Otherwise each call makes
  // a new wrapper that shares ownership of the window.
  auto window = app_.window(app_context::main_window.label);
  if (!window) return nullptr;
  return std::make_shared<WindowTokenWindow>(std::move(window));
}

}  // namespace pelmora_desktop
