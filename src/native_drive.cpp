/*
 * Routes page commands by name and answers them through the invocation's responder. The
 * native-drive names are looked up first and answered from a spawned task, which takes the
 * responder with it; the other two are answered before the handler returns. A true result means
 * the command was taken, even when the answer is a rejection, and false leaves it to the caller.
 */
#include "src/native_drive.h"

#include <array>
#include <optional>
#include <string>

#include "src/base/runtime/runtime.h"
#include "src/host/core/command_arguments.h"
#include "src/notifications.h"
#include "src/telemetry_seam.h"

namespace pelmora_desktop {
namespace {

// Being listed here only makes a command taken; its answer is chosen in answer_native_command,
// where a name without a branch gets the macOS-only rejection. Keep the array size equal to the
// number of names, since a missing one would leave an empty entry that matches an empty command.
constexpr std::array<std::string_view, 10> native_drive_commands = {
    "native_login",         "native_logout",
    "native_auth_status",   "native_get_browser_state",
    "native_create_folder", "native_delete_file",
    "native_delete_folder", "native_download_file",
    "native_pick_upload",   "native_open_share_link"};

// Both parameters are taken by value so that they live in the coroutine's frame, independent of
// the invocation that started it.
runtime::Task<void> answer_native_command(std::string command, host::PageResponder responder) {
  if (command == "native_logout") {
    responder.resolve(nullptr);
  } else if (command == "native_auth_status") {
    // A default status gives authenticated false, with email and expires_at null.
    nlohmann::ordered_json status = auth_status_json(AuthStatus{});
    // dump() throws on a string that is not valid UTF-8; caught here, that becomes a rejection
    // with the error's text instead of an exception leaving the task.
    try {
      (void)status.dump();  // what the channel will send must serialise
    } catch (const nlohmann::json::exception& error) {
      responder.reject(nlohmann::ordered_json(error.what()));
      co_return;
    }
    responder.resolve(std::move(status));
  } else {
    responder.reject(nlohmann::ordered_json(std::string(macos_only_message)));
  }
  co_return;
}

// For a "message" of the wrong type the text ends in: the argument "message" must be a string,
// not, followed by the kind that was found. OutOfRange shares that wording.
std::string shell_error_refusal(const host::ArgumentError& error) {
  switch (error.problem) {
    case host::ArgumentError::Problem::NotAnObject:
      return "command report_shell_error: the arguments must be a JSON object";
    case host::ArgumentError::Problem::Missing:
      return "command report_shell_error is missing the argument \"" + error.key + "\"";
    case host::ArgumentError::Problem::WrongType:
    case host::ArgumentError::Problem::OutOfRange:
      break;
  }
  return "command report_shell_error: the argument \"" + error.key + "\" must be a string, not " +
         error.found;
}

bool report_shell_error(host::Invocation& invocation) {
  const host::CommandArguments arguments(invocation.arguments);
  // Returns true so that a refusal can be returned directly: the command was still taken and
  // answered.
  auto refuse = [&invocation](const host::ArgumentError& error) {
    invocation.responder.reject(nlohmann::ordered_json(shell_error_refusal(error)));
    return true;
  };
  auto message = arguments.text("message");
  if (!message) return refuse(message.error());
  auto stack = arguments.optional_text("stack");
  if (!stack) return refuse(stack.error());
  auto page = arguments.optional_text("page");
  if (!page) return refuse(page.error());
  // Reached only after all three arguments have passed, so a malformed call is rejected without
  // sending a partial report.
  send_shell_error_report(ShellErrorReport{
      .message = std::move(*message), .stack = std::move(*stack), .page = std::move(*page)});
  invocation.responder.resolve(nullptr);
  return true;
}

}  // namespace

nlohmann::ordered_json auth_status_json(const AuthStatus& status) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // keys. Absent values are written as null rather than left out.
  nlohmann::ordered_json out;
  out["authenticated"] = status.authenticated;
  out["email"] = status.email ? nlohmann::ordered_json(*status.email) : nullptr;
  out["expires_at"] = status.expires_at ? nlohmann::ordered_json(*status.expires_at) : nullptr;
  return out;
}

bool invoke_handler(host::Invocation& invocation) {
  const std::string& command = invocation.command;
  for (std::string_view name : native_drive_commands) {
    if (command != name) continue;
    // Answered from a task on the runtime; the handle is dropped, the task runs on.
    runtime::spawn(
        [command = std::string(name), responder = std::move(invocation.responder)]() mutable {
          return answer_native_command(std::move(command), std::move(responder));
        });
    return true;
  }
  if (command == "report_shell_error") return report_shell_error(invocation);
  if (command == "test_notification") {
    // Without an app nothing is shown, but the page still gets its null answer.
    if (invocation.app != nullptr) {
      send_os_notification(*invocation.app, test_notification_title, test_notification_body);
    }
    invocation.responder.resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace pelmora_desktop
