#pragma once
// What the fatal path and start-up thread tests share: the facts of the calling thread and a
// handler chain that records what it was told.

#include <pthread.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "src/fatal.h"

namespace pelmora_desktop::startup_test {

// The stack the program gives its context thread.
inline constexpr std::size_t eight_mebibytes = 8 * 1024 * 1024;

// What a thread sees of itself, read from inside it.
struct ThreadFacts {
  std::size_t stack_bytes = 0;
  std::string name;
};

inline ThreadFacts facts_of_this_thread() {
  ThreadFacts facts;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &facts.stack_bytes);
    pthread_attr_destroy(&attributes);
  }
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  facts.name = name.data();
  return facts;
}

// Replaces the handler chain for one test and puts the previous chain back afterwards.
class RecordingHandler {
 public:
  RecordingHandler() : previous_(take_fatal_handler()) {
    set_fatal_handler([this](const FatalInfo& info) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::string(info.message.value_or("<none>")));
      threads_.push_back(facts_of_this_thread().name);
    });
  }
  ~RecordingHandler() { set_fatal_handler(previous_); }

  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  FatalHandler previous_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> threads_;
};

}  // namespace pelmora_desktop::startup_test
