#pragma once
// Typed reads of a page command's arguments, the JSON a page sends with an invocation. A page may
// send anything, so no read throws: each gives the value or an ArgumentError that the command
// words as its own refusal. Any thread; the reader only looks at the JSON it was given.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmora_desktop::host {

struct ArgumentError {
  enum class Problem {
    NotAnObject,  // the arguments as a whole are not a JSON object
    Missing,      // the key is absent or null
    WrongType,    // a value of another JSON type, or a list with an item of another type
    OutOfRange,   // a whole number the command cannot hold
  };
  Problem problem;
  std::string key;    // the key being read
  std::string found;  // the JSON type met ("array", "null", ...), for the refusal's wording
};

class CommandArguments {
 public:
  // Keeps a reference: `arguments` must outlive the reader.
  explicit CommandArguments(const nlohmann::json& arguments) : arguments_(arguments) {}
  explicit CommandArguments(const nlohmann::json&& arguments) = delete;

  std::expected<std::string, ArgumentError> text(std::string_view key) const;
  // None when the key is absent or null.
  std::expected<std::optional<std::string>, ArgumentError> optional_text(
      std::string_view key) const;
  // A list whose every item is a string.
  std::expected<std::vector<std::string>, ArgumentError> texts(std::string_view key) const;
  std::expected<std::reference_wrapper<const nlohmann::json>, ArgumentError> object(
      std::string_view key) const;

  // A whole number from 0 to T's largest; a fraction is WrongType, whatever its value.
  template <std::unsigned_integral T>
  std::expected<T, ArgumentError> whole_number(std::string_view key) const {
    auto number = whole_number_up_to(key, std::numeric_limits<T>::max());
    if (!number) return std::unexpected(std::move(number.error()));
    return static_cast<T>(*number);
  }

  // The value as sent, or none when it is absent or the arguments are not an object.
  const nlohmann::json* value(std::string_view key) const;

 private:
  std::expected<std::uint64_t, ArgumentError> whole_number_up_to(std::string_view key,
                                                                 std::uint64_t most) const;
  // The key's value, present and not null.
  std::expected<std::reference_wrapper<const nlohmann::json>, ArgumentError> present(
      std::string_view key) const;

  const nlohmann::json& arguments_;
};

}  // namespace pelmora_desktop::host
