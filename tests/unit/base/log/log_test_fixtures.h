#pragma once
// The scratch folder and file helpers of the log tests, and a fixed moment to format.

#include <chrono>

#include "tests/support/files.h"

namespace pelmora_desktop::log::testing {

using ::pelmora_desktop::testing::read_file;
using ::pelmora_desktop::testing::TempFolder;
using ::pelmora_desktop::testing::write_file;

// 2026-12-17 05:20:29.750 UTC: the fraction must not show in a line.
inline std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 17} + hours{5} + minutes{20} + seconds{29} +
         milliseconds{750};
}

}  // namespace pelmora_desktop::log::testing
