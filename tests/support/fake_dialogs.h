#pragma once
// A dumb stand-in for host::Dialogs: records every request and keeps its completion pending until
// the test answers it (oldest first), or answers at once with a canned answer the test set. The
// completion runs on the thread that answers. Any thread.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/host/dialogs.h"

namespace pelmora_desktop::testing {

class FakeDialogs final : public host::Dialogs {
 public:
  using PickerAnswer = std::optional<std::vector<std::string>>;

  void pick_files(host::FilePickerRequest request, host::FilePickerCompletion completion) override {
    std::optional<PickerAnswer> canned;
    {
      std::scoped_lock lock(mutex_);
      picker_requests_.push_back(request);
      canned = canned_picker_;
      if (!canned) pending_pickers_.push_back(std::move(completion));
    }
    if (canned && completion) completion(std::move(*canned));
  }
  void show_message(host::MessageDialogRequest request,
                    host::MessageDialogCompletion completion) override {
    std::optional<bool> canned;
    {
      std::scoped_lock lock(mutex_);
      message_requests_.push_back(request);
      canned = canned_message_;
      if (!canned) pending_messages_.push_back(std::move(completion));
    }
    if (canned && completion) completion(*canned);
  }

  // Every later picker completes at once with `answer` (none: the user cancelled).
  void answer_pickers_with(PickerAnswer answer) {
    std::scoped_lock lock(mutex_);
    canned_picker_ = std::move(answer);
  }
  // Every later message dialog completes at once with `confirmed`.
  void answer_messages_with(bool confirmed) {
    std::scoped_lock lock(mutex_);
    canned_message_ = confirmed;
  }
  // Answers the oldest pending picker; false when none waits.
  bool answer_picker(PickerAnswer answer) {
    host::FilePickerCompletion completion;
    {
      std::scoped_lock lock(mutex_);
      if (pending_pickers_.empty()) return false;
      completion = std::move(pending_pickers_.front());
      pending_pickers_.pop_front();
    }
    if (completion) completion(std::move(answer));
    return true;
  }
  // Answers the oldest pending message dialog; false when none waits.
  bool answer_message(bool confirmed) {
    host::MessageDialogCompletion completion;
    {
      std::scoped_lock lock(mutex_);
      if (pending_messages_.empty()) return false;
      completion = std::move(pending_messages_.front());
      pending_messages_.pop_front();
    }
    if (completion) completion(confirmed);
    return true;
  }

  std::vector<host::FilePickerRequest> picker_requests() const {
    std::scoped_lock lock(mutex_);
    return picker_requests_;
  }
  std::vector<host::MessageDialogRequest> message_requests() const {
    std::scoped_lock lock(mutex_);
    return message_requests_;
  }
  std::size_t pending_pickers() const {
    std::scoped_lock lock(mutex_);
    return pending_pickers_.size();
  }
  std::size_t pending_messages() const {
    std::scoped_lock lock(mutex_);
    return pending_messages_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<host::FilePickerRequest> picker_requests_;
  std::vector<host::MessageDialogRequest> message_requests_;
  std::deque<host::FilePickerCompletion> pending_pickers_;
  std::deque<host::MessageDialogCompletion> pending_messages_;
  std::optional<PickerAnswer> canned_picker_;
  std::optional<bool> canned_message_;
};

}  // namespace pelmora_desktop::testing
