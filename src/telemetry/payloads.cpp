/*
 * Builds telemetry's JSON documents and turns them into text. The event and exception builders
 * each wrap one item in an array and attach the same metadata object, filled from the context they
 * are given. Encoding is a separate last step, so the builders can hold ill-formed text without
 * failing.
 */
#include "src/telemetry/payloads.h"

#include <utility>

namespace pelmora_desktop::telemetry {

using nlohmann::json;

// nlohmann's json keeps object keys in a std::map, which orders them by their raw bytes: the
// order every payload must be written in, whatever order they are built in.
static_assert(std::is_same_v<json::object_comparator_t, std::less<>>);

json telemetry_meta(std::string_view app_version, std::string_view session_id,
                    std::string_view platform) {
  return json{
      {"app", {{"environment", "prd"}, {"name", "pelmora-app"}, {"version", app_version}}},
      {"sdk", {{"name", "pelmora-app-native"}, {"version", "0.1.0"}}},
      {"session", {{"attributes", {{"platform", platform}}}, {"id", session_id}}},
  };
}

json unclean_exit_payload(const TelemetryContext& context, std::string previous_session_id,
                          std::string timestamp) {
  // A brace list made up only of pairs that start with a string becomes a JSON object; arrays are
  // therefore spelled out with json::array below.
  json event = {
      {"attributes",
       {{"platform", context.platform}, {"previous_session_id", std::move(previous_session_id)}}},
      {"domain", "app"},
      {"name", "app_unclean_exit"},
      {"timestamp", std::move(timestamp)},
  };
  return json{
      {"events", json::array({std::move(event)})},
      {"meta", telemetry_meta(context.app_version, context.session_id, context.platform)},
  };
}

json exception_payload(const TelemetryContext& context, std::string_view type, std::string value,
                       std::optional<std::string> stack, std::string timestamp) {
  json exception = {
      {"context", {{"platform", context.platform}}},
      {"timestamp", std::move(timestamp)},
      {"type", type},
      {"value", std::move(value)},
  };
  // Without a stack the "stacktrace" key is left out altogether, whereas an empty stack still
  // yields a frame whose function is "". The whole multi-line text goes into that one frame.
  if (stack) {
    exception["stacktrace"] = {
        {"frames", json::array({{{"filename", "native"}, {"function", std::move(*stack)}}})}};
  }
  return json{
      {"exceptions", json::array({std::move(exception)})},
      {"meta", telemetry_meta(context.app_version, context.session_id, context.platform)},
  };
}

std::string encode_payload(const json& payload) {
  // The indent of -1 selects the compact form and false leaves non-ASCII unescaped. The library's
  // default error handler would throw on ill-formed UTF-8.
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string shell_error_value(std::string message, const std::optional<std::string>& page) {
  // "boom" with page "/home" becomes "boom (page=/home)".
  if (!page || page->empty()) return message;
  return message + " (page=" + *page + ")";
}

}  // namespace pelmora_desktop::telemetry
