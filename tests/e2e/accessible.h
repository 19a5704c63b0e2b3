#pragma once
// What the program's windows tell assistive technology, read over AT-SPI: the controls of the file
// chooser and of the local pages with their names, texts and states. A test drives the program
// with keys and the pointer as a user does, and reads here whether the control the next key is
// meant for is there and ready, instead of pausing for a guessed time. Test threads only.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/wait.h"

namespace pelmora_desktop::testing {

// One accessible object as it was when read, with all below it. Hidden ones are read too (a
// closed menu's items, a panel not opened yet): GTK reports the containers of a web view as not
// showing although the page in them is.
struct Accessible {
  std::string role;  // AT-SPI's role name: "file chooser", "push button", "table cell", "entry"
  std::string name;
  std::string text;  // its text, where it has one (an entry's content, a label's words)
  bool showing = false;
  bool focused = false;
  bool selected = false;
  bool checked = false;
  bool expanded = false;
  std::vector<Accessible> children;

  // The first object at or below this one (depth first) that `match` accepts.
  const Accessible* find(const std::function<bool(const Accessible&)>& match) const;
  // The first object at or below this one with this role and name.
  const Accessible* find(std::string_view role, std::string_view name) const;
  // Every object at or below this one that `match` accepts.
  std::vector<const Accessible*> find_all(
      const std::function<bool(const Accessible&)>& match) const;
  // One line per object, indented by depth: what a failed wait says was shown instead.
  std::string outline(int depth = 0) const;
};

// The top-level windows of process `pid`, read now; none when it has none or the accessibility
// bus does not answer.
std::vector<Accessible> accessible_windows(pid_t pid);

// Waits until a top-level window of process `pid` satisfies `ready` and returns that
// window as read then; none, and a test failure naming `what`, at the deadline.
std::optional<Accessible> wait_for_accessible(pid_t pid, std::string_view what,
                                              const std::function<bool(const Accessible&)>& ready,
                                              std::chrono::milliseconds deadline = wait_deadline);

}  // namespace pelmora_desktop::testing
