#pragma once
// The two scripts that window "main" runs at the start of every main-frame document, and the
// sign-in navigation evaluated there, embedded at build time from src/page_scripts/. Constant
// texts: any thread may call these.

#include <string>
#include <string_view>

namespace pelmora_desktop {

// Template holding "__PLATFORM__" and "__WEB_ORIGIN__" once each, inside single-quoted strings;
// the service's two API host names are already written in.
std::string_view platform_init_script();

// Reports script errors of local pages through the command report_shell_error.
std::string_view local_page_error_reporter();

// The template with every "__PLATFORM__" replaced by `platform`, then every "__WEB_ORIGIN__" by
// `web_origin`. Both values land inside single-quoted script strings: neither may hold a quote, a
// backslash or a line break.
std::string fill_platform_init_script(std::string_view platform, std::string_view web_origin);

// The script that sends window "main" to the sign-in, with every "__WEB_ORIGIN__" replaced by
// `web_origin` (same rules as above): the origin for a page that names none of its own.
std::string fill_login_navigation_script(std::string_view web_origin);

}  // namespace pelmora_desktop
