// Xlib stays in this file: its macros (None, Success, Status) clash with other headers.
#include "tests/e2e/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pelmora_desktop::testing {

std::optional<std::uint32_t> colour_at(const ScreenWindow& window, int x, int y) {
  // A window that went away must not end the test process through Xlib's default handler.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<std::uint32_t> colour;
  XImage* image = XGetImage(display, DefaultRootWindow(display), window.x + x, window.y + y, 1, 1,
                            AllPlanes, ZPixmap);
  if (image != nullptr) {
    colour = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return colour;
}

}  // namespace pelmora_desktop::testing
