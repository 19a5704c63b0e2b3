#pragma once
// The deep-link facility: the link this process was started with, if its one launch argument is
// a URL of a configured scheme, and the page command get_current. Plain data after build: any
// thread; the command runs on the main thread.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/host/core/page_facility.h"

namespace pelmora_desktop::host {

// The schemes of the facility's settings entry ({"desktop": {"schemes": [...]}, ...}); null
// gives none. A wrong shape is an error that names what is wrong.
std::expected<std::vector<std::string>, std::string> deep_link_schemes(
    const nlohmann::json& settings);

// The current link: set only when `arguments` (those after the program path) is exactly one
// text that parses as a URL whose scheme is one of `schemes` (compared without letter case).
std::optional<std::string> deep_link_from_launch(std::span<const std::string> arguments,
                                                 std::span<const std::string> schemes);

// This process's arguments after the program path.
std::vector<std::string> launch_arguments();

// "deep-link": get_current answers [link] or null.
std::shared_ptr<PageFacility> make_deep_link_facility(std::optional<std::string> current);

}  // namespace pelmora_desktop::host
