#pragma once
// OS notifications of the program: the one way to show them and the upload road's notifier. Any
// thread.

#include <cstddef>
#include <string_view>

#include "src/host/app.h"
#include "src/upload/services.h"

namespace pelmora_desktop {

// Shows one notification with this title and body; a failure is logged at warn under
// "pelmora_desktop::notification" and goes no further.
void send_os_notification(host::App& app, std::string_view title, std::string_view body);

// Shows upload progress and outcomes as OS notifications; the share URL is never shown.
class DesktopUploadNotifier final : public upload::UploadNotifier {
 public:
  // The application object lives until the process ends.
  explicit DesktopUploadNotifier(host::App& app) : app_(app) {}

  void upload_completed(std::string_view name, std::string_view share_url) override;
  void upload_failed(std::string_view name, std::string_view message) override;
  void upload_progress(std::size_t count) override;

 private:
  host::App& app_;
};

}  // namespace pelmora_desktop
