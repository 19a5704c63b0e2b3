#include "src/base/log/line_format.h"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "src/base/text/quote.h"

namespace pelmora_desktop::log {

namespace {

// How many bytes at `at` make a character that must not reach the file as it is, or 0. C0, DEL
// and C1 controls would break the line or act on a terminal that shows it; U+2028 and U+2029
// end a line in editors. Other bytes, ill-formed ones included, are left alone.
std::size_t escaped_length(std::string_view text, std::size_t at, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - at;
  if (byte(at) < 0x20 || byte(at) == 0x7F) {
    code_point = byte(at);
    return 1;
  }
  if (byte(at) == 0xC2 && left >= 2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) {
    code_point = byte(at + 1);
    return 2;
  }
  if (byte(at) == 0xE2 && left >= 3 && byte(at + 1) == 0x80 &&
      (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) {
    code_point = byte(at + 2) == 0xA8 ? U'\u2028' : U'\u2029';
    return 3;
  }
  return 0;
}

// One call, one line: what would break or disguise the line is written as a visible escape (a
// line break as "\n"). Backslashes stay as they are; the quoted forms inside messages escape
// their own.
void append_message(std::string& line, std::string_view message) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < message.size();) {
    char32_t code_point = 0;
    const std::size_t length = escaped_length(message, i, code_point);
    if (length == 0) {
      ++i;
      continue;
    }
    line.append(message, plain, i - plain);
    base::append_escape(line, code_point);
    i += length;
    plain = i;
  }
  line.append(message, plain);
}

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "OFF";
  }
}

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message) {
  // gmtime_r, not the local zone: lines are in UTC whatever TZ says.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::string line;
  line.reserve(34 + target.size() + message.size());
  fmt::format_to(std::back_inserter(line), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, level_name(level), target);
  append_message(line, message);
  line += '\n';
  return line;
}

}  // namespace pelmora_desktop::log
