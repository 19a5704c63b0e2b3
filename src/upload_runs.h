#pragma once
// The upload runs going on (a picker's or a drop's: dialog, transfers, results), so that closing
// window "main" where nothing could bring it back ends the program only once they have ended and
// nothing the user started is cut off. Any thread.

#include <cstddef>
#include <memory>
#include <mutex>

#include "src/host/app.h"

namespace pelmora_desktop {

class UploadRuns : public std::enable_shared_from_this<UploadRuns> {
 public:
  explicit UploadRuns(host::App& app) : app_(app) {}
  UploadRuns(const UploadRuns&) = delete;
  UploadRuns& operator=(const UploadRuns&) = delete;

  // Held by one run from the moment it is accepted until it has ended; move-only.
  class Run {
   public:
    Run(Run&& other) noexcept = default;
    Run& operator=(Run&&) = delete;
    ~Run();

   private:
    friend class UploadRuns;
    explicit Run(std::shared_ptr<UploadRuns> runs) : runs_(std::move(runs)) {}
    std::shared_ptr<UploadRuns> runs_;
  };

  Run begin();

  enum class Exit {
    Now,        // nothing was running: the exit has been asked for
    AfterRuns,  // it will be, when the last run (runs begun meanwhile included) has ended
  };
  // Ends the program with exit code 0, at once or after the runs.
  Exit exit_when_idle();

 private:
  void end_one();

  host::App& app_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  bool exit_pending_ = false;
};

// The application's one UploadRuns, made on first use and kept in its managed state.
UploadRuns& upload_runs(host::App& app);

}  // namespace pelmora_desktop
