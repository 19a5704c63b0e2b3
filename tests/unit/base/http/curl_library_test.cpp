/*
 * Checks that a CurlLoader binds libcurl's functions into a table and keeps one result for every
 * caller. start() begins the loading on a thread of its own, whose set-up is held back until
 * release() or a wait() lets it go; without start(), a caller of wait() does the work. The set-up
 * callback runs once on success and not at all on failure, which the tests count. The last test
 * asks the process-wide functions instead of a loader of its own.
 */
#include "src/base/http/curl_library.h"

#include <pthread.h>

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
#include "tests/support/wait.h"

namespace pelmora_desktop::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The table seen as its entries, so that a function added to it but never bound shows as a zero.
constexpr std::size_t curl_function_count = sizeof(CurlFunctions) / sizeof(void (*)());
// The division above rounds down: with 8-byte pointers a 20-byte table would count as 2 entries,
// 16 bytes, and fail here.
static_assert(sizeof(CurlFunctions) == curl_function_count * sizeof(void (*)()));

std::array<std::uintptr_t, curl_function_count> entries_of(const CurlFunctions& functions) {
  return std::bit_cast<std::array<std::uintptr_t, curl_function_count>>(functions);
}

std::string this_thread_name() {
  // Linux thread names take at most 15 characters and a terminator, so "pelmora-curl" (12) comes
  // back whole.
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

TEST(CurlLoader, BindsTheWholeTableAndSetsUpOnceWhileManyThreadsAskAtOnce) {
  enum class Begun { NotAtAll, Started, StartedAndReleased };
  struct Case {
    std::string name;
    Begun begun;
  };
  const Case cases[] = {
      {"loaded by the first caller", Begun::NotAtAll},
      {"started, let go by its callers", Begun::Started},
      {"started and released", Begun::StartedAndReleased},
  };
  constexpr int callers = 8;
  for (const auto& [name, begun] : cases) {
    SCOPED_TRACE(name);
    std::atomic<int> set_ups{0};
    std::string set_up_thread;
    std::latch arrived(callers);
    // Holds the loading until every caller has come, so that they all ask while it runs.
    CurlLoader loader("libcurl.so.4", [&](const CurlFunctions&) {
      arrived.wait();
      set_up_thread = this_thread_name();
      ++set_ups;
    });
    if (begun != Begun::NotAtAll) {
      loader.start();
    }
    if (begun == Begun::StartedAndReleased) {
      loader.release();
    }
    // Sized before the threads start, so each writes its own slot and nothing reallocates under
    // them.
    std::vector<const CurlLoad*> seen(callers, nullptr);
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        // Counted before asking: when nothing was started, one caller runs the set-up itself and
        // would otherwise wait for its own arrival forever.
        arrived.count_down();
        seen[i] = &loader.wait();
      });
    }
    // Destroying a jthread joins it, so every slot and the thread's name are written before the
    // checks read them.
    threads.clear();
    loader.start();  // after the loading: changes nothing

    EXPECT_EQ(set_ups.load(), 1);
    // A started loading stays on its own thread, whoever lets it go.
    EXPECT_EQ(set_up_thread == "pelmora-curl", begun != Begun::NotAtAll) << set_up_thread;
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

TEST(CurlLoader, AStartedLoadingWaitsForItsReleaseAndNeedsNoCaller) {
  std::atomic<bool> released{false};
  std::atomic<bool> set_up_after_release{false};
  std::atomic<int> set_ups{0};
  CurlLoader loader("libcurl.so.4", [&](const CurlFunctions&) {
    // A zero count right after start() may only mean that the thread has not run yet; the flag,
    // read inside the set-up, shows the order for certain.
    set_up_after_release = released.load();
    ++set_ups;
  });
  loader.start();
  EXPECT_EQ(set_ups.load(), 0);
  released = true;
  loader.release();
  // Polls the count instead of calling wait(), which would let the loading go by itself.
  ASSERT_TRUE(testing::wait_until([&] { return set_ups.load() == 1; }));
  EXPECT_TRUE(set_up_after_release.load());
  EXPECT_TRUE(loader.wait().has_value());
  EXPECT_EQ(set_ups.load(), 1);
}

TEST(CurlLoader, ALibraryThatCannotServeIsAnErrorWithItsTextAndNoSetUp) {
  struct Case {
    std::string name;
    std::string library;
    std::string text;
  };
  // The second library opens but lacks the functions; the text stops at "curl_", so the test does
  // not depend on which one is looked up first.
  const Case cases[] = {
      {"not installed", "libpelmora-absent.so.0",
       "libcurl could not be loaded: libpelmora-absent.so.0: cannot open shared object file"},
      {"not libcurl", "libz.so.1", "libcurl could not be loaded: libz.so.1 has no curl_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> set_ups{0};
    CurlLoader loader(c.library, [&](const CurlFunctions&) { ++set_ups; });
    loader.start();
    const CurlLoad& load = loader.wait();
    ASSERT_FALSE(load.has_value());
    EXPECT_THAT(load.error(), StartsWith(c.text));
    // Kept, not tried again.
    EXPECT_EQ(&loader.wait(), &load);
    EXPECT_EQ(set_ups.load(), 0);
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
