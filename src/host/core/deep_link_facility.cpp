/*
 * Finds the link a process was launched with and offers it to pages. deep_link_schemes reads the
 * accepted schemes from the settings, launch_arguments supplies the arguments without the program
 * path, and deep_link_from_launch matches one against the other. Its result has the form
 * make_deep_link_facility takes, which keeps it for the life of the command.
 */
#include "src/host/core/deep_link_facility.h"

#include <algorithm>

#include "src/base/url/url.h"
#include "src/host/core/command_line.h"
#include "src/host/core/table_facility.h"

namespace pelmora_desktop::host {
namespace {

// ASCII only and independent of the locale; other bytes pass unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The scheme of an absolute URL, lower-cased; none when the text is no URL.
std::optional<std::string> url_scheme(std::string_view text) {
  // A URL holds no spaces or control characters; a launch argument with them is something else.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  auto scheme = base::parse_url_scheme(text);
  if (!scheme) return std::nullopt;
  return std::move(*scheme);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> deep_link_schemes(
    const nlohmann::json& settings) {
  std::vector<std::string> schemes;
  // Settings, "desktop" or "schemes" left out mean no schemes, which is no error; a value of the
  // wrong type is.
  if (settings.is_null()) return schemes;
  if (!settings.is_object()) return std::unexpected("deep-link: the settings are not an object");
  auto desktop = settings.find("desktop");
  if (desktop == settings.end() || desktop->is_null()) return schemes;
  if (!desktop->is_object()) return std::unexpected("deep-link: \"desktop\" is not an object");
  auto list = desktop->find("schemes");
  if (list == desktop->end()) return schemes;
  if (!list->is_array()) return std::unexpected("deep-link: \"schemes\" is not a list");
  for (const auto& scheme : *list) {
    if (!scheme.is_string()) return std::unexpected("deep-link: a scheme is not a string");
    schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

std::optional<std::string> deep_link_from_launch(std::span<const std::string> arguments,
                                                 std::span<const std::string> schemes) {
  if (arguments.size() != 1) return std::nullopt;
  auto scheme = url_scheme(arguments[0]);
  if (!scheme) return std::nullopt;
  const bool known = std::ranges::any_of(schemes, [&](const std::string& configured) {
    return std::ranges::equal(configured, *scheme, [](char a, char b) { return lower(a) == b; });
  });
  if (!known) return std::nullopt;
  return arguments[0];
}

std::vector<std::string> launch_arguments() {
  auto args = process_command_line();
  // Erasing from an empty list would be undefined, and the list is empty when the command line
  // could not be read.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::shared_ptr<PageFacility> make_deep_link_facility(std::optional<std::string> current) {
  TableFacility::Commands commands;
  commands["get_current"] = [current = std::move(current)](Invocation& invocation) {
    if (!current) return invocation.responder.resolve(nullptr);
    // Wrapped as a list of one. The link is not used up, so later calls get the same answer.
    invocation.responder.resolve(nlohmann::ordered_json::array({*current}));
  };
  return std::make_shared<TableFacility>("deep-link", std::move(commands));
}

}  // namespace pelmora_desktop::host
