#pragma once
// Reads a menu item's accelerator text ("CmdOrCtrl+U", "Ctrl+Shift+F5") into modifiers and one
// key, named as X key symbols name it, which a back end turns into its own binding. Pure text
// work: any thread.

#include <expected>
#include <string>
#include <string_view>

namespace pelmora_desktop::host {

struct Accelerator {
  enum Modifier : unsigned { Control = 1, Shift = 2, Alt = 4, Super = 8 };
  unsigned modifiers = 0;
  // "u", "5", "F5", "Delete", "Page_Up", "plus": a letter is always lower case.
  std::string key;

  bool operator==(const Accelerator&) const = default;
};

// Modifiers and key joined by "+", in any letter case; "CmdOrCtrl" and "CommandOrControl" are
// Control here, "Cmd", "Command", "Meta" and "Super" the Super key, "Option" is Alt. Exactly one
// key, after the modifiers. The error says what could not be read.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

}  // namespace pelmora_desktop::host
