#pragma once
// A text made from outside bytes (a server's answer, a library's message) as it may be shown or
// logged: valid UTF-8, no control characters, and short. Pure function: any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora_desktop::base {

inline constexpr std::size_t excerpt_characters = 300;

// Whether a line feed stays (the lines of a stack) or becomes U+FFFD like any control character.
enum class LineFeeds { Replace, Keep };

// Ill-formed UTF-8 becomes U+FFFD (once per maximal invalid subpart), every control character
// (C0, DEL, C1) becomes U+FFFD too, and a text of more than `max_characters` characters is cut to
// `max_characters` - 1 of them followed by "…". Reads no further than it keeps.
std::string excerpt(std::string_view bytes, std::size_t max_characters = excerpt_characters,
                    LineFeeds line_feeds = LineFeeds::Replace);

}  // namespace pelmora_desktop::base
