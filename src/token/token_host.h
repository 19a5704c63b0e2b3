#pragma once
// What the token hand-over needs of the host: window "main" and three operations on its web view.
// Every operation may be called from any runtime worker; results complete on the runtime.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "src/base/runtime/runtime.h"

namespace pelmora_desktop::token {

struct Cookie {
  std::string name;
  std::string value;  // as the web view's cookie store holds it; not decoded
  // Where the store sends it: `domain` alone when host-only, else its subdomains too. Only that
  // host itself can set a host-only cookie for it; a sibling host can set a domain cookie.
  std::string domain;
  bool host_only = false;
  std::string path;

  bool operator==(const Cookie&) const = default;
};

// Why an operation on window "main" failed; `message` is the host's text.
struct TokenWindowError {
  enum class Code {
    WindowGone,  // the window was destroyed after it was looked up
    Failed,      // the web view or its cookie store refused or failed the operation
  };
  Code code;
  std::string message;

  bool operator==(const TokenWindowError&) const = default;
};

// The web view of window "main", hidden or not. Scripts run in the page's own script world: the
// web application's objects are invisible from any other.
class TokenWindow {
 public:
  virtual ~TokenWindow() = default;
  // Dispatches the script to the top document and returns; does not wait for it or its value.
  virtual std::expected<void, TokenWindowError> evaluate_script(std::string script) = 0;
  // The URL the web view has committed to.
  virtual runtime::Task<std::expected<std::string, TokenWindowError>> url() = 0;
  // The cookies the web view holds for `url`, in the cookie store's order.
  virtual runtime::Task<std::expected<std::vector<Cookie>, TokenWindowError>> cookies(
      std::string url) = 0;
  // Removes that cookie from the store; completes once it is gone.
  virtual runtime::Task<std::expected<void, TokenWindowError>> delete_cookie(Cookie cookie) = 0;
};

class TokenHost {
 public:
  virtual ~TokenHost() = default;
  // Window "main" as the host has it now; nullptr when there is none.
  virtual std::shared_ptr<TokenWindow> main_window() = 0;
};

}  // namespace pelmora_desktop::token
