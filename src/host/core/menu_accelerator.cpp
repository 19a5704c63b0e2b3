/*
 * Splits the text at each "+" from left to right. Every part but the last is looked up as a
 * modifier and its bit gathered; the last one is looked up as the key. Both lookups ignore the
 * case of ASCII letters, and the first part that does not fit ends the reading with an error that
 * quotes the whole text.
 */
#include "src/host/core/menu_accelerator.h"

#include <array>
#include <optional>
#include <utility>

namespace pelmora_desktop::host {
namespace {

// Changes A to Z only, whatever the locale; other bytes, UTF-8 sequences included, pass through
// unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<unsigned> modifier(std::string_view token) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 11> names{{
      {"cmdorctrl", Accelerator::Control},
      {"commandorcontrol", Accelerator::Control},
      {"ctrl", Accelerator::Control},
      {"control", Accelerator::Control},
      {"shift", Accelerator::Shift},
      {"alt", Accelerator::Alt},
      {"option", Accelerator::Alt},
      {"cmd", Accelerator::Super},
      {"command", Accelerator::Super},
      {"meta", Accelerator::Super},
      {"super", Accelerator::Super},
  }};
  const std::string name = lower(token);
  for (const auto& [text, value] : names) {
    if (name == text) return value;
  }
  return std::nullopt;
}

std::optional<std::string> key(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
  }
  const std::string name = lower(token);
  // A lone "f" was already returned above as a letter, so this sees "f5" or "f24". "f0", "f05" and
  // "f25" are refused here; no name in the table below is lost by returning early.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int number = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 24 && name[1] != '0') return "F" + std::to_string(number);
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> names{{
      {"space", "space"},
      {"tab", "Tab"},
      {"enter", "Return"},
      {"return", "Return"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"=", "equal"},
      {",", "comma"},
      {".", "period"},
  }};
  for (const auto& [text, symbol] : names) {
    if (name == text) return std::string(symbol);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto refuse = [&](std::string why) {
    return std::unexpected("accelerator \"" + std::string(text) + "\" cannot be read: " + why);
  };
  Accelerator accelerator;
  std::size_t start = 0;
  // "Ctrl+Shift+F5" takes three rounds: Control sets 1, Shift makes it 3, and "F5", with no "+"
  // after it, becomes the key and returns.
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view token =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const bool last = plus == std::string_view::npos;
    // Catches empty text, "Ctrl++U" and a trailing "+": there start equals the text's size, for
    // which substr still gives an empty view.
    if (token.empty()) return refuse("an empty part");
    if (!last) {
      auto mod = modifier(token);
      if (!mod) return refuse("\"" + std::string(token) + "\" is no modifier");
      // Compares bits, not spellings, so "Ctrl+CmdOrCtrl+U" is refused too.
      if ((accelerator.modifiers & *mod) != 0) return refuse("a modifier given twice");
      accelerator.modifiers |= *mod;
      start = plus + 1;
      continue;
    }
    auto name = key(token);
    if (!name) return refuse("\"" + std::string(token) + "\" is no key");
    accelerator.key = std::move(*name);
    return accelerator;
  }
}

}  // namespace pelmora_desktop::host
