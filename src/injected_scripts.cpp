/*
 * Hands out the embedded script texts and fills their placeholders in a fresh copy, leaving the
 * templates unchanged.
 */
#include "src/injected_scripts.h"

#include <pelmora/injected_script_texts.h>

namespace pelmora_desktop {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the placeholder cannot
  // make the loop endless.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string_view platform_init_script() {
  return detail::platform_init_text;
}

std::string_view local_page_error_reporter() {
  return detail::local_page_error_reporter_text;
}

std::string fill_platform_init_script(std::string_view platform, std::string_view web_origin) {
  std::string script(platform_init_script());
  replace_all(script, "__PLATFORM__", platform);
  // Runs second, so a "__WEB_ORIGIN__" inside the platform value would be replaced too.
  replace_all(script, "__WEB_ORIGIN__", web_origin);
  return script;
}

std::string fill_login_navigation_script(std::string_view web_origin) {
  std::string script(detail::login_navigation_text);
  replace_all(script, "__WEB_ORIGIN__", web_origin);
  return script;
}

}  // namespace pelmora_desktop
