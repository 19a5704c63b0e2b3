#pragma once
// The host's check of every command request from a page: the bridge script's message read, the
// invoke key, the permission tables for facility commands, then the hand-over to a facility or to
// the program's command handler. handle_page_request runs on the main thread; the authority lock
// serves any thread; the readers are pure.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.h"
#include "src/host/core/page_facility.h"
#include "src/host/page_request.h"

namespace pelmora_desktop::host {

// The permission authority behind the host's authority lock, held only for one look-up or one
// scope read, never while a command runs. Any thread.
class LockedAuthority {
 public:
  explicit LockedAuthority(app_context::PermissionAuthority authority)
      : authority_(std::move(authority)) {}

  struct Lookup {
    std::optional<std::vector<app_context::PermissionGrant>> grants;
    bool app_manifest_present = false;
  };
  Lookup lookup(std::string_view key, std::string_view window_label, std::string_view webview_label,
                const app_context::CallerOrigin& origin) const;

  // A facility's global scope in its own parsed form T, parsed on first use and cached.
  template <class T, class Parse>
  std::shared_ptr<const T> global_scope_as(std::string_view facility, Parse parse) {
    std::scoped_lock lock(mutex_);
    return authority_.global_scope_as<T>(facility, std::move(parse));
  }
  // The command scope behind a grant's scope_id, parsed and cached the same way; null when the
  // id names no scope.
  template <class T, class Parse>
  std::shared_ptr<const T> command_scope_as(std::uint64_t scope_id, Parse parse) {
    std::scoped_lock lock(mutex_);
    auto scope = authority_.command_scopes.find(scope_id);
    if (scope == authority_.command_scopes.end()) return nullptr;
    app_context::TypedStore& cache = authority_.command_scope_cache[scope_id];
    if (auto cached = cache.get<T>()) return cached;
    auto parsed = std::make_shared<const T>(parse(scope->second));
    cache.put<T>(parsed);
    return parsed;
  }

 private:
  mutable std::mutex mutex_;
  app_context::PermissionAuthority authority_;
};

// What the check consults. All references outlive the call.
struct PageCommandCheck {
  const LockedAuthority& authority;
  std::string_view invoke_key;  // this process's key
  const FacilityRegistry& facilities;
  const CommandHandler& command_handler;
  // The one facility key let through without the tables, for a host channel facility. Our bridge
  // answers through the reply-capable message handler and has no such facility: none.
  std::optional<std::string_view> channel_fetch_key = std::nullopt;
};

// One call as the host's bridge script posts it, before any check.
struct PageCall {
  std::string invoke_key;
  std::string stamp_url;       // the URL of the document that made the call, as that page saw it
  std::string document_token;  // the token of that document's bridge script
  std::string command;
  nlohmann::json arguments;  // an empty object when the call carried none
};

// Reads the bridge script's message: a JSON object with the texts "key", "url", "doc" and "cmd"
// and any "args". None for anything else.
std::optional<PageCall> read_page_call(std::string_view message);

// The bridge script's answer text: {"ok": ..., "value": ...}, which the page API turns into the
// resolution or rejection of the page's promise. Text that is not UTF-8 is replaced.
std::string page_answer_text(const PageAnswer& answer);

// Checks one request and hands it on; the answer goes back through its responder, or nowhere
// when the request carried a wrong key.
void handle_page_request(const PageCommandCheck& check, PageRequest request);

}  // namespace pelmora_desktop::host
