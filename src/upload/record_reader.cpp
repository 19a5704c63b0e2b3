/*
 * Turns JSON text into one of two fixed records, or into a message with the place where reading
 * failed. A public reader picks a field table and runs a RecordReader over the text; the library's
 * parser pulls bytes through TrackingIterator and calls back for keys, values and brackets. The
 * callbacks check what they get against the table and store it under the field's index, and the
 * take overloads then move the values into the record. Iterators and reader share one
 * ReadPosition, which is how a callback knows its offset.
 */
#include "src/upload/record_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace pelmora_desktop::upload {

// Strict record reading on the JSON library's event interface. The library tells no position,
// so the input iterator records the offset of every byte it hands out.

namespace {

using Json = nlohmann::json;

// The iterators write `last` and the reader takes error offsets from it. It stays npos until a
// byte is read, as with empty text.
struct ReadPosition {
  std::string_view text;
  std::size_t last = std::string_view::npos;  // offset of the last byte the parser read
};

// Copies made by the parser write to the same ReadPosition, so the offset is not lost with a copy.
// Equality compares offsets alone; the end iterator, at text.size(), must not be dereferenced.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(std::size_t offset, ReadPosition* position)
      : offset_(offset), position_(position) {}

  reference operator*() const {
    position_->last = offset_;
    return position_->text[offset_];
  }
  TrackingIterator& operator++() {
    ++offset_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++offset_;
    return copy;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.offset_ == b.offset_;
  }

 private:
  std::size_t offset_ = 0;
  ReadPosition* position_ = nullptr;
};

std::string at_position(std::string_view message, std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  if (offset != std::string_view::npos && !text.empty()) {
    // The EOF message passes text.size(), which is moved back to the last byte.
    offset = std::min(offset, text.size() - 1);
    const auto before = text.substr(0, offset);
    line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const auto line_start = before.rfind('\n');
    column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

bool is_json_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Looser than the number grammar, which is enough: number_end only asks whether the last byte read
// belongs to a number the parser has already accepted.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// OptionalText takes null as well as a string, Text refuses null. This is separate from Presence:
// an optional Text key may be absent but not null.
enum class FieldType { Text, OptionalText, Boolean, Unsigned32 };

// Whether an object must hold the key.
enum class Presence { Optional, Required };

// How many elements the array form needs: up to one per field, or exactly one per field.
enum class ArrayLength { UpToFields, EveryField };

// Whether a number read fits an unsigned 32-bit field.
enum class NumberRange { Fits, Outside };

// One table serves both forms of a record: `key` names the object's member, and the entry's place
// in the table is its place in the array. Moving an entry changes the accepted array and the
// indexes used by the public readers.
struct FieldSpec {
  std::string_view key;
  FieldType type;
  Presence presence;
};

// A value as read: null (absent optional text), text, boolean or count.
using FieldValue = std::variant<std::monostate, std::string, bool, std::uint32_t>;

std::string_view expected_text(FieldType type) {
  switch (type) {
    case FieldType::Text:
    case FieldType::OptionalText:
      return "a string";
    case FieldType::Boolean:
      return "a boolean";
    case FieldType::Unsigned32:
      return "an unsigned 32-bit integer";
  }
  return "a string";
}

// Holds the state of one pass and is good for a single read(), which moves the values out and
// resets nothing. A callback stops the parser by returning false. Brackets inside a known field
// are refused, so deeper nesting is accepted only under unknown keys, where skip_depth_ counts it.
class RecordReader final : public nlohmann::json_sax<Json> {
 public:
  RecordReader(std::string_view record_name, std::span<const FieldSpec> fields,
               ArrayLength array_length, ReadPosition& position)
      : record_name_(record_name),
        fields_(fields),
        array_length_(array_length),
        position_(position),
        values_(fields.size()) {}

  // Runs the reader over the whole text; on success every field holds its value or nothing.
  std::expected<std::vector<std::optional<FieldValue>>, std::string> read() {
    const std::string_view text = position_.text;
    // One JSON value and nothing else: the library would skip a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF"))
      return std::unexpected(at_position("expected value", text, 0));
    try {
      // Non-strict parsing stops after the first value and leaves the bytes behind it to the loop
      // below, which can name the exact offset.
      Json::sax_parse(TrackingIterator(0, &position_), TrackingIterator(text.size(), &position_),
                      this, nlohmann::detail::input_format_t::json, /*strict=*/false);
    } catch (const nlohmann::json::exception& e) {
      if (!failure_) fail(e.what(), position_.last);
    }
    // The parser's return value is not needed: refusals by callbacks and syntax errors both go
    // through fail(), which fills failure_.
    if (failure_) return std::unexpected(std::move(*failure_));
    if (!finished_)
      return std::unexpected(at_position("EOF while parsing a value", text, text.size()));
    // For "{} x" the value ends at offset 2, the blank is passed over and the x is reported at
    // column 4.
    for (std::size_t i = value_end_; i < text.size(); ++i) {
      if (!is_json_blank(text[i]))
        return std::unexpected(at_position("trailing characters", text, i));
    }
    return std::move(values_);
  }

  bool null() override { return scalar(FieldValue{}, "null"); }
  bool boolean(bool v) override {
    return scalar(FieldValue{v}, fmt::format("boolean `{}`", v ? "true" : "false"));
  }
  // The library calls this for integers written with a minus sign, which no unsigned field can
  // take.
  bool number_integer(number_integer_t v) override {
    return number(fmt::format("integer `{}`", v), NumberRange::Outside, 0);
  }
  // 4294967295 still fits; 4294967296 is Outside and is passed on as 0, which number() does not
  // store.
  bool number_unsigned(number_unsigned_t v) override {
    const bool fits = v <= 0xFFFFFFFFu;
    return number(fmt::format("integer `{}`", v), fits ? NumberRange::Fits : NumberRange::Outside,
                  fits ? static_cast<std::uint32_t>(v) : 0);
  }
  // Integers too large for 64 bits arrive here too, as the library falls back to floating point.
  // No field type accepts one, so 1.0 is refused even for a count.
  bool number_float(number_float_t, const string_t& raw) override {
    if (skipping()) return skip_scalar();
    return type_mismatch(fmt::format("floating point `{}`", raw), number_end() - 1);
  }
  // A text is described by its type only: its content may be a secret (a presigned URL) or
  // anything a server sent.
  bool string(string_t& v) override { return scalar(FieldValue{std::move(v)}, "a string"); }
  bool binary(binary_t&) override { return fail("unexpected binary value", position_.last); }

  bool start_object(std::size_t) override { return open("map", Container::Object); }
  bool start_array(std::size_t) override { return open("sequence", Container::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Selects the field for the value that follows. Keys inside a skipped value are ignored, even if
  // they match a field; a known key given twice is an error, an unknown one is not.
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    current_ = std::nullopt;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == k) {
        if (seen_[i]) return fail(fmt::format("duplicate field `{}`", k), position_.last);
        seen_[i] = true;
        current_ = i;
        return true;
      }
    }
    skipping_member_ = true;  // unknown key: its value, whatever it holds, is passed over
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library's text reads "[json.exception...] parse error at line L, column C: reason";
    // keep the reason and give the position in this reader's own form.
    std::string_view what = e.what();
    if (const auto tag_end = what.find("] "); tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    if (const auto colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    // The library quotes the token it was reading, which may be a secret or raw server bytes.
    if (const auto quoted = what.find("; last read: "); quoted != std::string_view::npos) {
      what = what.substr(0, quoted);
    }
    return fail(what, position_.last);
  }

 private:
  enum class Container { None, Object, Array };

  bool skipping() const { return skipping_member_ || skip_depth_ > 0; }

  // At depth 0 the scalar is the unknown key's whole value, so skipping ends. Inside a skipped
  // container it goes on until close() brings the depth back to 0.
  bool skip_scalar() {
    if (skip_depth_ == 0) skipping_member_ = false;
    return true;
  }

  // In "[7]" the parser has already read the bracket at offset 2, so the end is 2 and the last
  // digit is at 1. In a bare "7" the last byte read is the digit itself, and the end is one past
  // it.
  std::size_t number_end() const {
    // The parser has read one byte past a number unless the number ends the input.
    const std::size_t last = position_.last;
    return is_number_char(position_.text[last]) ? last + 1 : last;
  }

  // The field's type is checked before the range, so -1 for a text field is reported as a wrong
  // type and -1 for a count as an invalid value.
  bool number(std::string found, NumberRange range, std::uint32_t value) {
    if (skipping()) return skip_scalar();
    const std::size_t at = number_end() - 1;
    if (top_ == Container::None) return top_level_scalar(found, at);
    const auto field = target_field();
    if (!field) return fail("trailing characters", at);
    if (fields_[*field].type != FieldType::Unsigned32) return type_mismatch(found, at);
    if (range == NumberRange::Outside) {
      return fail(fmt::format("invalid value: {}, expected {}", found,
                              expected_text(FieldType::Unsigned32)),
                  at);
    }
    return store(*field, FieldValue{value}, at + 1);
  }

  // Unlike after a number, the last byte read is the value's own last byte, so no correction of
  // the offset is needed.
  bool scalar(FieldValue value, const std::string& found) {
    if (skipping()) return skip_scalar();
    const std::size_t at = position_.last;
    if (top_ == Container::None) return top_level_scalar(found, at);
    const auto field = target_field();
    if (!field) return fail("trailing characters", at);
    const FieldType type = fields_[*field].type;
    const bool accepted =
        (type == FieldType::Text && std::holds_alternative<std::string>(value)) ||
        (type == FieldType::OptionalText && (std::holds_alternative<std::string>(value) ||
                                             std::holds_alternative<std::monostate>(value))) ||
        (type == FieldType::Boolean && std::holds_alternative<bool>(value));
    if (!accepted) return type_mismatch(found, at);
    return store(*field, std::move(value), at + 1);
  }

  bool top_level_scalar(const std::string& found, std::size_t at) {
    return fail(fmt::format("invalid type: {}, expected struct {}", found, record_name_), at);
  }

  // Repeats the top-level check because number_float comes here directly, without going through
  // number().
  bool type_mismatch(const std::string& found, std::size_t at) {
    if (top_ == Container::None) return top_level_scalar(found, at);
    const auto field = target_field();
    if (!field) return fail("trailing characters", at);
    return fail(
        fmt::format("invalid type: {}, expected {}", found, expected_text(fields_[*field].type)),
        at);
  }

  // The field that the value now being read belongs to.
  std::optional<std::size_t> target_field() const {
    // An object's value belongs to the last key matched; an array's belongs to the field whose
    // index equals the number of elements stored so far.
    if (top_ == Container::Object) return current_;
    if (elements_ < fields_.size()) return elements_;
    return std::nullopt;
  }

  // `end` is the offset just past the value; it matters only after an array's last field, where
  // the look-ahead starts.
  bool store(std::size_t field, FieldValue value, std::size_t end) {
    values_[field] = std::move(value);
    if (top_ == Container::Array) {
      ++elements_;
      if (elements_ == fields_.size()) return check_array_rest(end);
    }
    return true;
  }

  // A record's array holds no more elements than it has fields.
  bool check_array_rest(std::size_t end) {
    // Looks ahead in the text itself, leaving position_.last alone. After the last field, ",]" is
    // reported as a trailing comma at the bracket, and ", 1" as trailing characters at the 1.
    const std::string_view text = position_.text;
    std::size_t i = end;
    while (i < text.size() && is_json_blank(text[i])) ++i;
    if (i >= text.size() || text[i] != ',') return true;  // the parser judges the rest
    std::size_t j = i + 1;
    while (j < text.size() && is_json_blank(text[j])) ++j;
    if (j < text.size() && text[j] == ']') return fail("trailing comma", j);
    return fail("trailing characters", j < text.size() ? j : i);
  }

  // The first bracket decides the record's form. A later one is either part of a skipped value or
  // a mismatch, as no field holds a container.
  bool open(std::string_view found, Container kind) {
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    if (top_ == Container::None) {
      top_ = kind;
      return true;
    }
    return type_mismatch(std::string(found), position_.last);
  }

  // For an unknown key with [[1]] the depth goes 1, 2, 1, 0, and only the last step ends the
  // skipping. A close at depth 0 without skipping is the record's own end, where completeness is
  // checked.
  bool close() {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) skipping_member_ = false;
      return true;
    }
    const std::size_t at = position_.last;
    if (top_ == Container::Array) {
      // An empty array is thus valid settings, while a presign answer with one element fails with
      // "invalid length 1".
      if (elements_ < fields_.size() && array_length_ == ArrayLength::EveryField) {
        return fail(fmt::format("invalid length {}, expected struct {} with {} elements", elements_,
                                record_name_, fields_.size()),
                    at);
      }
    } else {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen_[i] && fields_[i].presence == Presence::Required) {
          return fail(fmt::format("missing field `{}`", fields_[i].key), at);
        }
      }
    }
    finished_ = true;
    value_end_ = at + 1;
    return true;
  }

  // The first failure wins. Returning false lets callbacks end with `return fail(...)` and stop
  // the parser in one step.
  bool fail(std::string_view message, std::size_t at) {
    if (!failure_) failure_ = at_position(message, position_.text, at);
    return false;
  }

  std::string_view record_name_;
  std::span<const FieldSpec> fields_;
  ArrayLength array_length_;
  ReadPosition& position_;
  std::vector<std::optional<FieldValue>> values_;
  // Indexed like the table, so a table may hold at most 16 fields. Only object members set it; an
  // array counts in elements_.
  std::array<bool, 16> seen_{};
  Container top_ = Container::None;
  std::optional<std::size_t> current_;
  std::size_t elements_ = 0;
  bool skipping_member_ = false;
  std::size_t skip_depth_ = 0;
  bool finished_ = false;
  std::size_t value_end_ = 0;
  std::optional<std::string> failure_;
};

// The order must match the v[i] indexes in read_upload_settings.
constexpr std::array<FieldSpec, 10> kSettingsFields = {{
    {"password", FieldType::Text, Presence::Optional},
    {"is_encrypt", FieldType::Boolean, Presence::Optional},
    {"encryption_mode", FieldType::Text, Presence::Optional},
    {"sse_key_hash", FieldType::OptionalText, Presence::Optional},
    {"download_limit_count", FieldType::Unsigned32, Presence::Optional},
    {"delete_date", FieldType::OptionalText, Presence::Optional},
    {"zip_enable", FieldType::Boolean, Presence::Optional},
    {"zip_file_name", FieldType::Text, Presence::Optional},
    {"file_name", FieldType::OptionalText, Presence::Optional},
    {"folder_uid", FieldType::Text, Presence::Optional},
}};

// The order must match the v[i] indexes in read_presigned_response. The last three may be absent
// from an object, but the array form needs all eight, with null for an empty one.
constexpr std::array<FieldSpec, 8> kPresignedFields = {{
    {"external_id", FieldType::Text, Presence::Required},
    {"file_name", FieldType::Text, Presence::Required},
    {"share_url", FieldType::Text, Presence::Required},
    {"direct_url", FieldType::Text, Presence::Required},
    {"presigned_url", FieldType::Text, Presence::Required},
    {"encryption_mode", FieldType::OptionalText, Presence::Optional},
    {"sseKey", FieldType::OptionalText, Presence::Optional},
    {"sseMD5", FieldType::OptionalText, Presence::Optional},
}};

// The overloads leave `out` untouched when the field was absent, so the record's default stands.
void take(std::optional<FieldValue>& v, std::string& out) {
  if (v && std::holds_alternative<std::string>(*v)) out = std::move(std::get<std::string>(*v));
}
// A null is held as monostate and so gives the same result as a missing key.
void take(std::optional<FieldValue>& v, std::optional<std::string>& out) {
  if (v && std::holds_alternative<std::string>(*v)) out = std::move(std::get<std::string>(*v));
}
void take(std::optional<FieldValue>& v, bool& out) {
  if (v && std::holds_alternative<bool>(*v)) out = std::get<bool>(*v);
}
void take(std::optional<FieldValue>& v, std::uint32_t& out) {
  if (v && std::holds_alternative<std::uint32_t>(*v)) out = std::get<std::uint32_t>(*v);
}

}  // namespace

std::expected<UploadSettings, std::string> read_upload_settings(std::string_view json) {
  // Declared before the reader, which keeps a reference to it.
  ReadPosition position{json};
  RecordReader reader("UploadSettings", kSettingsFields, ArrayLength::UpToFields, position);
  auto values = reader.read();
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  UploadSettings s;
  take(v[0], s.password);
  take(v[1], s.is_encrypt);
  take(v[2], s.encryption_mode);
  take(v[3], s.sse_key_hash);
  take(v[4], s.download_limit_count);
  take(v[5], s.delete_date);
  take(v[6], s.zip_enable);
  take(v[7], s.zip_file_name);
  take(v[8], s.file_name);
  take(v[9], s.folder_uid);
  return s;
}

std::expected<PreSignedResponse, std::string> read_presigned_response(std::string_view json) {
  ReadPosition position{json};
  RecordReader reader("PreSignedResponse", kPresignedFields, ArrayLength::EveryField, position);
  auto values = reader.read();
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  PreSignedResponse r;
  take(v[0], r.external_id);
  take(v[1], r.file_name);
  take(v[2], r.share_url);
  take(v[3], r.direct_url);
  take(v[4], r.presigned_url);
  take(v[5], r.encryption_mode);
  take(v[6], r.sseKey);
  take(v[7], r.sseMD5);
  return r;
}

}  // namespace pelmora_desktop::upload
