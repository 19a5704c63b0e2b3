// Accelerator texts of menu items: what each reads as, and what is refused with which reason.
#include "src/host/core/menu_accelerator.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::host {
namespace {

// Modifier names are read without regard to case and several share one flag: Ctrl, Control and
// CmdOrCtrl all give Control, Meta gives Super, Option gives Alt. Flags combine into one mask, 0
// when there are none. Keys come back under their own spelling: "U" as "u", PageDown as
// "Page_Down", Plus as "plus".
TEST(ParseAccelerator, ReadsModifiersAndOneKey) {
  struct Case {
    const char* text;
    Accelerator expected;
  };
  const Case cases[] = {
      {"CmdOrCtrl+U", {Accelerator::Control, "u"}},
      {"commandorcontrol+shift+s", {Accelerator::Control | Accelerator::Shift, "s"}},
      {"Ctrl+Alt+Delete", {Accelerator::Control | Accelerator::Alt, "Delete"}},
      {"Super+Option+F12", {Accelerator::Super | Accelerator::Alt, "F12"}},
      {"F5", {0, "F5"}},
      {"Control+PageDown", {Accelerator::Control, "Page_Down"}},
      {"Meta+7", {Accelerator::Super, "7"}},
      {"Shift+Plus", {Accelerator::Shift, "plus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// Each part before the last must be a modifier, so "U+Ctrl" blames "U". "Ctrl++" splits into
// "Ctrl" and two empty parts, which is why the plus key is spelled Plus.
TEST(ParseAccelerator, RefusesWhatItCannotRead) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "an empty part"},
      {"Ctrl+", "an empty part"},
      {"Ctrl++", "an empty part"},
      {"Ctrl+Ctrl+U", "a modifier given twice"},
      {"CmdOrCtrl+Control+U", "a modifier given twice"},
      {"Hyper+U", "\"Hyper\" is no modifier"},
      {"U+Ctrl", "\"U\" is no modifier"},
      {"Ctrl+UU", "\"UU\" is no key"},
      {"Ctrl+F0", "\"F0\" is no key"},
      {"Ctrl+F25", "\"F25\" is no key"},
      {"Ctrl+F05", "\"F05\" is no key"},
      {"Ctrl+é", "\"é\" is no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    // Stops here on success, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(),
              "accelerator \"" + std::string(c.text) + "\" cannot be read: " + c.reason);
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
