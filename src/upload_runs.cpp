#include "src/upload_runs.h"

#include <utility>

namespace pelmora_desktop {

UploadRuns::Run::~Run() {
  if (auto runs = std::exchange(runs_, nullptr)) runs->end_one();
}

UploadRuns::Run UploadRuns::begin() {
  std::scoped_lock lock(mutex_);
  ++running_;
  return Run(shared_from_this());
}

UploadRuns::Exit UploadRuns::exit_when_idle() {
  {
    std::scoped_lock lock(mutex_);
    if (running_ > 0) {
      exit_pending_ = true;
      return Exit::AfterRuns;
    }
  }
  app_.exit(0);
  return Exit::Now;
}

void UploadRuns::end_one() {
  {
    std::scoped_lock lock(mutex_);
    if (--running_ > 0 || !exit_pending_) return;
  }
  app_.exit(0);
}

UploadRuns& upload_runs(host::App& app) {
  if (auto runs = app.state().get<UploadRuns>()) return *runs;
  // Two first users may race: the store keeps the first value and both read that one back.
  app.state().manage(std::make_shared<UploadRuns>(app));
  return *app.state().get<UploadRuns>();
}

}  // namespace pelmora_desktop
