#pragma once
// The display as a user meets it, through xdotool: top-level windows found by their title, keys
// pressed and text typed into one of them, clicks at a place in it. Xvfb runs no window manager,
// so every input first gives the window the focus. Test threads only.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::testing {

struct ScreenWindow {
  std::string id;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A text as one shell word.
inline std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The visible top-level windows titled exactly `title`. GTK's own helper windows (1 by 1, off
// screen, sometimes titled like their program) are left out.
inline std::vector<ScreenWindow> windows_titled(std::string_view title) {
  std::vector<ScreenWindow> out;
  std::istringstream ids(command_output("xdotool search --onlyvisible --name " +
                                        shell_word("^" + std::string(title) + "$") +
                                        " 2>/dev/null"));
  for (std::string id; ids >> id;) {
    ScreenWindow window{.id = id};
    std::istringstream shape(
        command_output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
    for (std::string line; std::getline(shape, line);) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = line.substr(0, equals);
      const int value = std::atoi(line.c_str() + equals + 1);
      if (name == "X") window.x = value;
      if (name == "Y") window.y = value;
      if (name == "WIDTH") window.width = value;
      if (name == "HEIGHT") window.height = value;
    }
    if (window.width > 20 && window.height > 20) out.push_back(window);
  }
  return out;
}

// The one window titled `title` that is not among `known`, once it is on screen.
inline std::optional<ScreenWindow> wait_for_new_window(
    std::string_view title, const std::vector<ScreenWindow>& known = {}) {
  std::optional<ScreenWindow> found;
  wait_until([&] {
    for (const auto& window : windows_titled(title)) {
      const bool seen = std::ranges::any_of(
          known, [&](const ScreenWindow& other) { return other.id == window.id; });
      if (!seen) {
        found = window;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Presses each key in turn ("ctrl+u", "Tab", "Return") with the focus on `window`.
inline void press_keys(const ScreenWindow& window, std::string_view keys) {
  command_output("timeout 30 xdotool windowfocus --sync " + window.id +
                 " key --clearmodifiers --delay 80 " + std::string(keys));
}

// xdotool key names ("U5831") for the characters of `text`, each given a key of the display's
// keyboard first where it has none. The keys stay bound for the display's life: xdotool would bind
// a spare key for the one press and take it back at once, and a busy program that reads the
// keyboard map only after that takes the press for no character at all.
std::vector<std::string> key_names_for(std::string_view text);

// Types `text` (any characters, Japanese included) with the focus on `window`.
inline void type_text(const ScreenWindow& window, std::string_view text) {
  const bool ascii = std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    command_output("timeout 30 xdotool windowfocus --sync " + window.id +
                   " type --clearmodifiers --delay 40 " + shell_word(text));
    return;
  }
  std::string keys;
  for (const auto& name : key_names_for(text)) keys += " " + name;
  command_output("timeout 30 xdotool windowfocus --sync " + window.id +
                 " key --clearmodifiers --delay 40" + keys);
}

// Clicks the first button at (x, y) in the window's own coordinates.
inline void click_at(const ScreenWindow& window, int x, int y) {
  command_output("timeout 30 xdotool mousemove --window " + window.id + " " + std::to_string(x) +
                 " " + std::to_string(y) + " click 1");
}

}  // namespace pelmora_desktop::testing
