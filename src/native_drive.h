#pragma once
// The program's own page commands: ten native-drive commands answered from runtime tasks, plus
// report_shell_error and test_notification answered at once. The handler runs on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/host/page_request.h"

namespace pelmora_desktop {

// The rejection of the native-drive commands this platform does not offer.
inline constexpr std::string_view macos_only_message =
    "ネイティブ API ブラウザは macOS 版のみ対応しています。";

inline constexpr std::string_view test_notification_title = "Pelmora Desktop";
inline constexpr std::string_view test_notification_body = "デバッグコマンドからのテスト通知です。";

// The answer of native_auth_status, serialised with its keys in this order.
struct AuthStatus {
  bool authenticated = false;
  std::optional<std::string> email;
  std::optional<std::int64_t> expires_at;
};
nlohmann::ordered_json auth_status_json(const AuthStatus& status);

// Takes the invocation (and answers it) when its name is one of the twelve commands, matched
// byte for byte; otherwise returns false and leaves it untouched. It looks at no page, window or
// origin: every page with the bridge may call these.
bool invoke_handler(host::Invocation& invocation);

}  // namespace pelmora_desktop
