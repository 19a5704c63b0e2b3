#pragma once
// The entry of the helper programs that the start-up and crash-report tests run in a child
// process:  HELPER MODE [--telemetry|--telemetry-without-key LOG_FILE]
// With the option it first installs the fatal path and telemetry (with the build's collector key
// or without one) as start-up does, logs to LOG_FILE and writes "helper: MODE" there.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <pelmora/build_settings.h>
#include "src/base/log/log.h"
#include "src/fatal.h"
#include "src/startup.h"

namespace pelmora_desktop::startup_test {

using ModeRunner = int (*)(std::string_view mode);

inline int helper_main(int argc, char** argv, ModeRunner run_mode) {
  const char* usage = "usage: HELPER MODE [--telemetry|--telemetry-without-key LOG_FILE]\n";
  if (argc != 2 && argc != 4) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (argc == 4) {
    const std::string_view option = argv[2];
    std::string key;
    if (option == "--telemetry") {
      key = build_settings::collector_key;
    } else if (option != "--telemetry-without-key") {
      std::fputs(usage, stderr);
      return 2;
    }
    // As start-up does it: the fatal path, then telemetry ahead of it, before any other thread.
    install_fatal_path();
    install_telemetry({std::string(build_settings::collector_url), std::move(key)});
    if (auto logging = log::init({.file = argv[3], .to_stdout = false}); !logging) {
      std::fprintf(stderr, "log: %s\n", logging.error().message.c_str());
      return 2;
    }
    log::logger("helper")->info("helper: {}", argv[1]);
  }
  return run_mode(argv[1]);
}

}  // namespace pelmora_desktop::startup_test
