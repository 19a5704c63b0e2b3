/*
 * Takes a page's message apart and carries the request through checks in a fixed order: the invoke
 * key, then the grants, then the search for something that runs the command. The caller counts as
 * local or remote by the request's page address, and the grants are looked up for that origin. A
 * request that passes becomes an Invocation, which takes over the arguments and the responder and
 * goes either to a named facility or to the application's command handler. Answers travel back as
 * one JSON object.
 */
#include "src/host/core/page_command_check.h"

#include <cstdio>

#include <fmt/format.h>

namespace pelmora_desktop::host {
namespace {

constexpr std::string_view facility_prefix = "plugin:";
// Enough of a wrong key to tell a stale page from garbage, never a whole line of page input.
constexpr std::size_t shown_key_bytes = 32;

// The received key goes to standard error escaped and cut: page input must not shape the line.
std::string printable_key(std::string_view key) {
  std::string out;
  for (unsigned char c : key.substr(0, shown_key_bytes)) {
    // Backslash and quote are escaped as well, so page text cannot imitate an escape or end the
    // quoted part; a line feed comes out as "\x0a".
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (key.size() > shown_key_bytes) out += "...";
  return out;
}

void report_wrong_key(const PageRequest& request) {
  // The expected key is this process's secret: it is never written anywhere.
  const std::string line = fmt::format(
      "pelmora: dropped page request \"{}\" from window \"{}\": invoke key mismatch (received "
      "\"{}\", {} bytes)\n",
      printable_key(request.command), printable_key(request.window_label),
      printable_key(request.invoke_key), request.invoke_key.size());
  std::fputs(line.c_str(), stderr);
}

void reject(PageResponder& responder, std::string text) {
  responder.reject(nlohmann::ordered_json(std::move(text)));
}

}  // namespace

LockedAuthority::Lookup LockedAuthority::lookup(std::string_view key, std::string_view window_label,
                                                std::string_view webview_label,
                                                const app_context::CallerOrigin& origin) const {
  // One lock covers both reads, so the grants and the manifest flag belong to the same state of
  // the authority.
  std::scoped_lock lock(mutex_);
  return Lookup{
      .grants = authority_.find_grants(key, window_label, webview_label, origin),
      .app_manifest_present = authority_.app_manifest_present,
  };
}

std::optional<PageCall> read_page_call(std::string_view message) {
  // Exceptions are off: malformed text gives a discarded value, which is no object and so ends in
  // nullopt.
  auto json = nlohmann::json::parse(message, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto key = text("key");
  auto stamp = text("url");
  auto token = text("doc");
  auto command = text("cmd");
  if (!key || !stamp || !token || !command) return std::nullopt;
  // Optional, unlike the four texts above: without it the command gets an empty object, and a
  // value of any JSON type is passed on as it is.
  auto arguments = json.find("args");
  return PageCall{
      .invoke_key = std::move(*key),
      .stamp_url = std::move(*stamp),
      .document_token = std::move(*token),
      .command = std::move(*command),
      .arguments = arguments == json.end() ? nlohmann::json::object() : std::move(*arguments),
  };
}

std::string page_answer_text(const PageAnswer& answer) {
  nlohmann::ordered_json reply{{"ok", answer.has_value()},
                               {"value", answer ? *answer : answer.error()}};
  // Text that is not valid UTF-8 gets replacement characters; the default error handler would
  // throw here instead.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void handle_page_request(const PageCommandCheck& check, PageRequest request) {
  app_context::CallerOrigin origin = app_context::LocalCaller{};
  if (!app_context::is_local_page(request.page_url)) {
    origin = app_context::RemoteCaller{request.page_url};
  }

  // Comes before the lookup, so a request with a wrong key learns nothing about grants or
  // commands.
  if (request.invoke_key != check.invoke_key) {
    report_wrong_key(request);
    return;  // the responder goes unanswered
  }

  // The full text is looked up, so anything after a second "|" makes a key of its own.
  LockedAuthority::Lookup lookup =
      check.authority.lookup(request.command, request.window_label, request.webview_label, origin);

  const bool facility_command = request.command.starts_with(facility_prefix);
  std::string_view facility_name;
  std::string_view command_name;
  if (facility_command) {
    std::string_view rest = std::string_view(request.command).substr(facility_prefix.size());
    // "plugin:event|listen|x" gives facility "event" and command "listen", while the lookup above
    // used the whole text. Without a "|" the command name stays empty.
    const std::size_t bar = rest.find('|');
    facility_name = rest.substr(0, bar);
    if (bar != std::string_view::npos) {
      std::string_view after = rest.substr(bar + 1);
      command_name = after.substr(0, after.find('|'));
    }
  }

  const bool exempt = check.channel_fetch_key && request.command == *check.channel_fetch_key;
  // Facility commands always need a grant, application commands only when an application manifest
  // is present. The exemption covers one exact command text and skips this test alone, not the key
  // check.
  if ((facility_command || lookup.app_manifest_present) && !exempt && !lookup.grants) {
    reject(request.responder, "Command " + request.command + " not allowed by ACL");
    return;
  }

  // request.command is not moved out: facility_name and command_name are views into it, and the
  // error texts below still need it.
  Invocation invocation{
      .command = {},
      .arguments = std::move(request.arguments),
      .window_label = std::move(request.window_label),
      .webview_label = std::move(request.webview_label),
      .document = request.document,
      .grants =
          lookup.grants ? std::move(*lookup.grants) : std::vector<app_context::PermissionGrant>{},
      .app = request.app,
      .responder = std::move(request.responder),
  };

  if (facility_command) {
    std::shared_ptr<PageFacility> facility = check.facilities.find(facility_name);
    if (!facility) {
      reject(invocation.responder, "plugin " + std::string(facility_name) + " not found");
      return;
    }
    invocation.command = std::string(command_name);
    // False means the command is unknown, and the rejection then uses the invocation's responder,
    // so a facility that returns false must not have answered or moved it away.
    if (!facility->handle(invocation)) {
      reject(invocation.responder, "Command " + std::string(command_name) + " not found");
    }
    return;
  }

  invocation.command = request.command;
  // A missing handler is answered like an unknown command.
  if (!check.command_handler || !check.command_handler(invocation)) {
    reject(invocation.responder, "Command " + request.command + " not found");
  }
}

}  // namespace pelmora_desktop::host
