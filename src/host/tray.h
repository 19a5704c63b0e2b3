#pragma once
// The tray facility: one icon in the desktop's notification area, with a menu built from the
// menu facility's values. Main thread only unless a member says otherwise.

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "src/host/host_error.h"
#include "src/host/menu.h"

namespace pelmora_desktop::host {

class App;

// What happened on the icon. Only a click with the left button released is a "click" in the
// sense of a plain left click; every other combination is some other event.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState button_state = ButtonState::Up;
};

// Runs on the main thread.
using TrayIconEventHandler = std::function<void(App& app, const TrayIconEvent& event)>;

struct TrayIconSettings {
  // Raw pixels, 4 bytes each in the order red, green, blue, alpha, rows from the top.
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Marks a monochrome image: only its shape counts, and the host shows it so that it stands out
  // on the desktop's tray whatever the colour of its panel, following changes of the desktop's
  // theme.
  bool template_image = false;
  std::vector<MenuEntry> menu;
  // Whether the left button opens the menu instead of reaching the icon handler.
  bool menu_on_left_click = true;
  // Joins the application-wide list of menu-event handlers (menu.h), after those already there.
  MenuEventHandler menu_event_handler{};
  TrayIconEventHandler icon_event_handler{};
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Builds the icon and its menu and hands them to the desktop; the facility keeps them until the
  // process ends. Fails when the icon or the menu cannot be made or offered to the desktop. A
  // desktop that shows no tray at the moment is not a failure: the icon appears when it does.
  virtual std::expected<void, HostError> create(TrayIconSettings settings) = 0;

  // Whether the desktop's tray has taken the icon now; it may come and go while the program runs.
  virtual bool registered() const = 0;
};

}  // namespace pelmora_desktop::host
