#include "src/base/http/curl_library.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/http/detail/curl_loader.h"

namespace pelmora_desktop::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The table seen as its entries, so that a function added to it but never bound shows as a zero.
constexpr std::size_t curl_function_count = sizeof(CurlFunctions) / sizeof(void (*)());
static_assert(sizeof(CurlFunctions) == curl_function_count * sizeof(void (*)()));

std::array<std::uintptr_t, curl_function_count> entries_of(const CurlFunctions& functions) {
  return std::bit_cast<std::array<std::uintptr_t, curl_function_count>>(functions);
}

TEST(CurlLoader, BindsTheWholeTableAndSetsUpOnceWhileManyThreadsAskAtOnce) {
  constexpr int callers = 8;
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "started on its own thread" : "loaded by the first caller");
    std::atomic<int> set_ups{0};
    std::latch arrived(callers);
    // Holds the loading until every caller has come, so that they all ask while it runs.
    CurlLoader loader("libcurl.so.4", [&](const CurlFunctions&) {
      arrived.wait();
      ++set_ups;
    });
    if (started) {
      loader.start();
    }
    std::vector<const CurlLoad*> seen(callers, nullptr);
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        arrived.count_down();
        seen[i] = &loader.wait();
      });
    }
    threads.clear();
    loader.start();  // after the loading: changes nothing

    EXPECT_EQ(set_ups.load(), 1);
    for (const CurlLoad* load : seen) {
      EXPECT_EQ(load, seen[0]);
    }
    ASSERT_TRUE(seen[0]->has_value()) << seen[0]->error();
    for (std::uintptr_t entry : entries_of(**seen[0])) {
      EXPECT_NE(entry, 0u);
    }
    EXPECT_STREQ((*seen[0])->easy_strerror(CURLE_OK), "No error");
  }
}

TEST(CurlLoader, ALibraryThatCannotServeIsAnErrorWithItsTextAndNoSetUp) {
  struct Case {
    std::string name;
    std::string library;
    std::string text;
  };
  const Case cases[] = {
      {"not installed", "libpelmora-absent.so.0",
       "libcurl could not be loaded: libpelmora-absent.so.0: cannot open shared object file"},
      {"not libcurl", "libz.so.1", "libcurl could not be loaded: libz.so.1 has no curl_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int set_ups = 0;
    CurlLoader loader(c.library, [&](const CurlFunctions&) { ++set_ups; });
    loader.start();
    const CurlLoad& load = loader.wait();
    ASSERT_FALSE(load.has_value());
    EXPECT_THAT(load.error(), StartsWith(c.text));
    // Kept, not tried again.
    EXPECT_EQ(&loader.wait(), &load);
    EXPECT_EQ(set_ups, 0);
  }
}

TEST(CurlLibrary, TheProcessLoadsTheSystemLibcurlOnce) {
  start_loading_curl();
  const CurlLoad& load = wait_for_curl();
  ASSERT_TRUE(load.has_value()) << load.error();
  EXPECT_EQ(&wait_for_curl(), &load);
  EXPECT_THAT(load->easy_strerror(CURLE_COULDNT_CONNECT), HasSubstr("connect"));
}

}  // namespace
}  // namespace pelmora_desktop::http
