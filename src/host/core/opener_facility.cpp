/*
 * Decides which addresses and paths a page may pass to the system, and passes them through one
 * process-wide handler. The page commands check their arguments first, then take a copy of the
 * handler and call it; a page gets an error when a check fails or the needed function is not set.
 * New-window requests follow a separate rule, which looks at the window, the gesture and the
 * address but does not consult the URL scopes.
 */
#include "src/host/core/opener_facility.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "config/permission_opener.h"
#include "config/windows.h"
#include "src/base/url/percent_decoding.h"
#include "src/host/core/command_arguments.h"
#include "src/host/core/table_facility.h"

namespace pelmora_desktop::host {
namespace {

// Guards installed_handler, which is set and read from different threads.
std::mutex handler_mutex;
// Empty until something is installed. A handler whose functions are empty still counts as
// installed.
std::optional<DefaultHandler> installed_handler;

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// Mail programs that know an "attach" or "attachment" field put the file it names into the draft,
// so one click on a page's link could mail the user's own files away. Field names are compared
// as the mail program reads them: percent-decoded, in any case.
bool mailto_names_attachment(std::string_view url) {
  // Fields are split first and decoded after, so an encoded "&" or "=" stays part of a name. For
  // "?subject=x&%41ttach=f" the first round reads "subject", the second decodes "Attach" and
  // matches.
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view fields = url.substr(query + 1);
  for (;;) {
    const std::size_t end = fields.find('&');
    const std::string_view field = fields.substr(0, end);
    // Without a "=" the find gives npos and the whole field is taken as the name.
    const std::string name = base::percent_decode(field.substr(0, field.find('=')));
    if (equals_ignoring_case(name, "attach") || equals_ignoring_case(name, "attachment")) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    fields.remove_prefix(end + 1);
  }
}

}  // namespace

void set_default_handler(DefaultHandler handler) {
  std::scoped_lock lock(handler_mutex);
  installed_handler = std::move(handler);
}

void set_default_handler_if_unset(DefaultHandler handler) {
  std::scoped_lock lock(handler_mutex);
  // Test and assignment share one lock, so a handler set by another thread in between cannot be
  // overwritten.
  if (!installed_handler) installed_handler = std::move(handler);
}

DefaultHandler default_handler() {
  std::scoped_lock lock(handler_mutex);
  // Returns a copy, so callers run the handler with the mutex released; with none installed, both
  // functions are empty and callers must test them.
  return installed_handler.value_or(DefaultHandler{});
}

bool new_window_goes_to_default_handler(std::string_view window_label, std::string_view url,
                                        UserGesture gesture) {
  static constexpr std::array<std::string_view, 4> prefixes = {"http://", "https://",
                                                               "mailto:", "tel:"};
  if (window_label != app_context::main_window.label || gesture != UserGesture::Present)
    return false;
  for (auto prefix : prefixes) {
    if (!url.starts_with(prefix)) continue;
    return prefix != "mailto:" || !mailto_names_attachment(url);
  }
  return false;
}

std::shared_ptr<PageFacility> make_opener_facility(LockedAuthority& authority) {
  TableFacility::Commands commands;
  commands["open_url"] = [&authority](Invocation& invocation) {
    const CommandArguments arguments(invocation.arguments);
    auto url = arguments.text("url");
    if (!url) return reject_argument(invocation, "url", "a string");
    auto with = arguments.optional_text("with");
    if (!with) return reject_argument(invocation, "with", "a string or null");
    // The global scope and the command scopes of the grants that matched, joined.
    std::vector<std::shared_ptr<const app_context::OpenerUrlScope>> held;
    // Keeps a share of each scope, because the check below works on plain pointers into them.
    held.push_back(authority.global_scope_as<app_context::OpenerUrlScope>(
        "opener", &app_context::parse_opener_url_scope));
    for (const auto& grant : invocation.grants) {
      if (!grant.scope_id) continue;
      if (auto scope = authority.command_scope_as<app_context::OpenerUrlScope>(
              *grant.scope_id, &app_context::parse_opener_url_scope)) {
        held.push_back(std::move(scope));
      }
    }
    std::vector<const app_context::OpenerUrlScope*> scopes;
    for (const auto& scope : held) scopes.push_back(scope.get());
    auto allowed = app_context::check_open_url(scopes, *url, *with);
    if (!allowed) return invocation.responder.reject(allowed.error());
    // Reached only after the scopes allowed the address; a refusal goes to the page with the
    // check's own error.
    auto handler = default_handler();
    if (!handler.open_url) return invocation.responder.reject("no default handler is available");
    handler.open_url(std::move(*url));
    invocation.responder.resolve(nullptr);
  };
  commands["reveal_item_in_dir"] = [](Invocation& invocation) {
    auto path = CommandArguments(invocation.arguments).text("path");
    if (!path) return reject_argument(invocation, "path", "a string");
    std::filesystem::path item(*path);
    // A relative path would depend on the process's working directory, which the page does not
    // know.
    if (!item.is_absolute()) return invocation.responder.reject("the path must be absolute");
    std::error_code error;
    // With the error code this overload does not throw; a path that cannot be examined gives false
    // and is answered like a missing one.
    if (!std::filesystem::exists(item, error)) {
      return invocation.responder.reject("no such file or folder: " + *path);
    }
    auto handler = default_handler();
    if (!handler.reveal_item) {
      return invocation.responder.reject("no default handler is available");
    }
    handler.reveal_item(std::move(item));
    invocation.responder.resolve(nullptr);
  };
  return std::make_shared<TableFacility>("opener", std::move(commands));
}

}  // namespace pelmora_desktop::host
