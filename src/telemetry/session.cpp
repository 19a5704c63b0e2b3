/*
 * Supplies the identity and time values that payloads carry, and publishes the run's context to
 * other threads. The context is handed over through a single atomic pointer, so readers need no
 * lock.
 */
#include "src/telemetry/session.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace pelmora_desktop::telemetry {

ContextCell::~ContextCell() {
  delete context_.load(std::memory_order_acquire);
}

void ContextCell::offer(TelemetryContext context) {
  auto* fresh = new TelemetryContext(std::move(context));
  const TelemetryContext* empty = nullptr;
  // The exchange succeeds only while the pointer is still null, and its release half makes the
  // filled context visible to readers that acquire it. A losing offer still belongs to this call
  // and is deleted.
  if (!context_.compare_exchange_strong(empty, fresh, std::memory_order_acq_rel)) {
    delete fresh;
  }
}

std::string new_session_id(const base::RandomBytes& random) {
  std::array<std::uint8_t, 16> bytes{};
  random(bytes);
  // The version goes in the high nibble, so 0xFF becomes 0x4F; the variant below takes the top two
  // bits, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    fmt::format_to(std::back_inserter(id), "{:02x}", bytes[i]);
    if (i == 3 || i == 5 || i == 7 || i == 9) id += '-';
  }
  return id;
}

std::string format_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const sys_time<system_clock::duration> epoch{};
  const auto since_epoch = now < epoch ? system_clock::duration::zero() : now - epoch;
  const auto seconds_part = floor<seconds>(since_epoch);
  // Truncation keeps this within 0 to 999: 1.9996 s gives second 1 and 999 ms, never 1000.
  const auto millis = duration_cast<milliseconds>(since_epoch - seconds_part).count();
  const sys_seconds whole{seconds_part};
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss time{whole - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(), millis);
}

std::string format_timestamp() {
  return format_timestamp(std::chrono::system_clock::now());
}

}  // namespace pelmora_desktop::telemetry
