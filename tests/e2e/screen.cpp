// Xlib stays in this file: its macros (None, Success, Status) clash with other headers.
#include "tests/e2e/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fmt/format.h>

#include "src/base/text/utf8.h"

namespace pelmora_desktop::testing {

namespace {

// The keysym xdotool and Xlib give a character: Latin-1 keeps its code point, the rest is offset.
KeySym keysym_of(char32_t code_point) {
  return code_point < 0x100 ? code_point : (0x01000000 | code_point);
}

}  // namespace

std::vector<std::string> key_names_for(std::string_view text) {
  std::vector<std::string> names;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return names;
  int first = 0;
  int last = 0;
  XDisplayKeycodes(display, &first, &last);
  const int count = last - first + 1;
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), count, &per_code);
  const auto bound = [&](KeySym symbol) {
    for (int i = 0; i < count * per_code; ++i) {
      if (map[i] == symbol) return true;
    }
    return false;
  };
  const auto spare = [&](int code) {
    for (int level = 0; level < per_code; ++level) {
      if (map[(code - first) * per_code + level] != NoSymbol) return false;
    }
    return true;
  };
  int next = last;
  base::for_each_character(text, [&](const base::Utf8Character& c, std::string_view) {
    if (!c.code_point) return true;
    const KeySym symbol = keysym_of(*c.code_point);
    names.push_back(fmt::format("U{:04X}", static_cast<std::uint32_t>(*c.code_point)));
    if (bound(symbol)) return true;
    while (next >= first && !spare(next)) --next;
    if (next < first) return true;  // no key left: xdotool binds one for the press itself
    KeySym both[] = {symbol, symbol};
    XChangeKeyboardMapping(display, next, 2, both, 1);
    // Keep the local copy in step, so that a repeated character finds its key.
    for (int level = 0; level < per_code && level < 2; ++level) {
      map[(next - first) * per_code + level] = symbol;
    }
    return true;
  });
  XSync(display, False);
  XFree(map);
  XCloseDisplay(display);
  return names;
}

}  // namespace pelmora_desktop::testing
