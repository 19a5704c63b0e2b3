/*
 * Turns loosely shaped JSON into typed values or an ArgumentError, without throwing on a wrong
 * shape. The typed reads start at present(), which settles whether there is a value at all, and
 * then test its JSON type before converting it. value() stands apart: it reports no error and
 * hands back whatever was sent, null included. References and pointers returned from here point
 * into the caller's JSON and last only as long as it does.
 */
#include "src/host/core/command_arguments.h"

namespace pelmora_desktop::host {
namespace {

ArgumentError problem(ArgumentError::Problem kind, std::string_view key,
                      const nlohmann::json& found) {
  return ArgumentError{.problem = kind, .key = std::string(key), .found = found.type_name()};
}

}  // namespace

std::expected<std::reference_wrapper<const nlohmann::json>, ArgumentError>
CommandArguments::present(std::string_view key) const {
  // Tested before the look-up, because find() on a JSON value that is no object just returns end()
  // and the error would read as Missing.
  if (!arguments_.is_object()) {
    return std::unexpected(problem(ArgumentError::Problem::NotAnObject, key, arguments_));
  }
  auto it = arguments_.find(key);
  if (it == arguments_.end()) {
    // An absent key is worded "nothing" and a null one "null"; both are Missing, so optional_text
    // treats them alike.
    return std::unexpected(ArgumentError{
        .problem = ArgumentError::Problem::Missing, .key = std::string(key), .found = "nothing"});
  }
  if (it->is_null()) return std::unexpected(problem(ArgumentError::Problem::Missing, key, *it));
  return std::cref(*it);
}

std::expected<std::string, ArgumentError> CommandArguments::text(std::string_view key) const {
  auto found = present(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const nlohmann::json& value = *found;
  if (!value.is_string()) {
    return std::unexpected(problem(ArgumentError::Problem::WrongType, key, value));
  }
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, ArgumentError> CommandArguments::optional_text(
    std::string_view key) const {
  auto read = text(key);
  if (read) return std::optional(std::move(*read));
  // Only Missing turns into none. A number under the key, or arguments that are no object, stay
  // errors.
  if (read.error().problem == ArgumentError::Problem::Missing) return std::nullopt;
  return std::unexpected(std::move(read.error()));
}

std::expected<std::vector<std::string>, ArgumentError> CommandArguments::texts(
    std::string_view key) const {
  auto found = present(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const nlohmann::json& list = *found;
  if (!list.is_array())
    return std::unexpected(problem(ArgumentError::Problem::WrongType, key, list));
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_string()) {
      // The error carries the list's key but the item's type: ["a", 3] reports "number". One bad
      // item fails the whole read.
      return std::unexpected(problem(ArgumentError::Problem::WrongType, key, item));
    }
    items.push_back(item.get<std::string>());
  }
  return items;
}

std::expected<std::reference_wrapper<const nlohmann::json>, ArgumentError> CommandArguments::object(
    std::string_view key) const {
  auto found = present(key);
  if (found && !found->get().is_object()) {
    return std::unexpected(problem(ArgumentError::Problem::WrongType, key, *found));
  }
  return found;
}

std::expected<std::uint64_t, ArgumentError> CommandArguments::whole_number_up_to(
    std::string_view key, std::uint64_t most) const {
  auto found = present(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const nlohmann::json& number = *found;
  // The JSON parser stores whole numbers from 0 up as unsigned, negative ones as signed and 3.0 as
  // floating point. With a limit of 255, 255 is returned, 256 and -1 reach the OutOfRange at the
  // end, and 3.0 is a WrongType.
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    if (value <= most) return value;
  } else if (!number.is_number_integer()) {
    return std::unexpected(problem(ArgumentError::Problem::WrongType, key, number));
  } else if (const auto value = number.get<std::int64_t>();
             value >= 0 && static_cast<std::uint64_t>(value) <= most) {
    return static_cast<std::uint64_t>(value);
  }
  return std::unexpected(problem(ArgumentError::Problem::OutOfRange, key, number));
}

const nlohmann::json* CommandArguments::value(std::string_view key) const {
  if (!arguments_.is_object()) return nullptr;
  auto it = arguments_.find(key);
  return it == arguments_.end() ? nullptr : &*it;
}

}  // namespace pelmora_desktop::host
