#pragma once
// A temporary folder per test and helpers to read what the log facility wrote.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace pelmora_desktop::log::testing {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("pelmora-log-") + std::to_string(::getpid()) + "-" +
             (info ? info->name() : "test"));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using ::pelmora_desktop::testing::read_file;
using ::pelmora_desktop::testing::write_file;

// 2026-12-17 05:20:29.750 UTC: the fraction must not show in a line.
inline std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 17} + hours{5} + minutes{20} + seconds{29} +
         milliseconds{750};
}

}  // namespace pelmora_desktop::log::testing
