#pragma once
// The upload road's entries and dialog flow on the fake host: a FakeApp whose posted work the test
// thread runs, fake upload services, a temporary folder and the three log targets of the road.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/log/log.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_upload_services.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace pelmora_desktop::testing {

inline constexpr std::string_view menu_target = "pelmora_desktop::menu";
inline constexpr std::string_view drop_target = "pelmora_desktop::file_drop";
inline constexpr std::string_view dialog_target = "pelmora_desktop::upload_dialog";

class UploadRoadTest : public ::testing::Test {
 protected:
  UploadRoadTest() {
    for (auto target : {menu_target, drop_target, dialog_target}) {
      auto logger = log::logger(target);
      levels_.push_back(logger->level());
      logger->set_level(spdlog::level::debug);
    }
    // As the host's own check, but counted: a flow emits its file list only once its listeners
    // are in place, so a test answers the dialog after that.
    app_.core().events().set_window_check(
        [this](std::string_view label) -> std::expected<void, host::HostError> {
          std::optional<host::HostError> refusal;
          {
            std::scoped_lock lock(emits_mutex_);
            ++emits_[std::string(label)];
            refusal = emit_refusal_;
          }
          if (refusal) return std::unexpected(*refusal);
          if (!app_.window(label)) {
            return std::unexpected(
                host::HostError{host::HostError::Code::WindowGone,
                                "window \"" + std::string(label) + "\" no longer exists"});
          }
          return {};
        });
  }
  ~UploadRoadTest() override {
    // Nothing of a run may outlive the test: its tasks log and use the app.
    EXPECT_TRUE(app_.pump_until([&] { return runs_ended(); }));
    std::size_t i = 0;
    for (auto target : {menu_target, drop_target, dialog_target}) {
      log::logger(target)->set_level(levels_[i++]);
    }
  }

  // Every run holds a share of the services; once they have ended only the fixture's remains,
  // and those of the handlers a test registered (`handler_shares_`).
  bool runs_ended() const { return services_.use_count() == 1 + handler_shares_; }

  // "level message" of the lines written to `target` so far.
  std::vector<std::string> lines(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& record : logs_.records()) {
      if (record.target != target) continue;
      const std::string level =
          record.level == spdlog::level::warn
              ? "warn"
              : std::string(spdlog::level::to_string_view(record.level).data(),
                            spdlog::level::to_string_view(record.level).size());
      out.push_back(level + " " + record.message);
    }
    return out;
  }
  bool logged(std::string_view target, const std::string& line) const {
    auto all = lines(target);
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // A file of `content` under the test's folder.
  std::filesystem::path make_file(const std::string& name, std::string_view content = "x") {
    auto path = folder_.path() / name;
    write_file(path, content);
    return path;
  }
  std::filesystem::path make_folder(const std::string& name) {
    auto path = folder_.path() / name;
    std::filesystem::create_directory(path);
    return path;
  }

  // The dialog window once the flow has built it, its page listens for the file list and the
  // flow has sent it (so the flow listens for the answer); null (and a failure) when that does not
  // happen.
  std::shared_ptr<FakeWindow> dialog() {
    const int before = emits("upload-settings");
    auto window = dialog_window();
    if (window == nullptr) return nullptr;
    page_listens("upload-settings", "pending-upload-info");
    if (!app_.pump_until([&] { return emits("upload-settings") > before; })) return nullptr;
    return window;
  }
  // The dialog window once the flow has built it, before its page listens for anything.
  std::shared_ptr<FakeWindow> dialog_window() {
    std::shared_ptr<FakeWindow> window;
    app_.pump_until([&] {
      window = app_.fake_window("upload-settings");
      return window != nullptr;
    });
    return window;
  }
  // The page that window `label` shows listens for `event`, as a page's script asks the host to.
  void page_listens(std::string_view label, std::string event) {
    app_.core().events().page_listen(std::string(label),
                                     host::PageDocument{app_.core().document(label), "page"},
                                     std::move(event), 1);
  }
  // How often emit_to asked for window `label`.
  int emits(const std::string& label) {
    std::scoped_lock lock(emits_mutex_);
    return emits_[label];
  }
  // From now on emit_to fails with `refusal`.
  void refuse_emits(host::HostError refusal) {
    std::scoped_lock lock(emits_mutex_);
    emit_refusal_ = std::move(refusal);
  }
  // What the page sends for the upload button, as the flow's listeners hear it.
  void confirm(nlohmann::json settings = default_settings()) {
    app_.events().emit("upload-confirmed", std::move(settings));
  }
  void cancel() { app_.events().emit("upload-cancelled", nullptr); }
  static nlohmann::json default_settings() {
    return nlohmann::json::parse(
        R"({"password":"","is_encrypt":false,"download_limit_count":0,"delete_date":null,)"
        R"("zip_enable":false,"zip_file_name":"archive","file_name":null})");
  }
  // The paths the storage fake was handed, in order.
  std::vector<std::filesystem::path> uploaded() const {
    std::vector<std::filesystem::path> out;
    for (const auto& call : fakes_.s3->calls()) out.push_back(call.path);
    return out;
  }

  LogCapture logs_{{menu_target, drop_target, dialog_target}};
  FakeApp app_;
  upload::testing::FakeUploadServices fakes_;
  std::shared_ptr<upload::UploadServices> services_ =
      std::make_shared<upload::UploadServices>(fakes_.bundle());
  TempFolder folder_;
  long handler_shares_ = 0;

 private:
  std::mutex emits_mutex_;
  std::map<std::string, int> emits_;
  std::optional<host::HostError> emit_refusal_;
  std::vector<spdlog::level::level_enum> levels_;
};

}  // namespace pelmora_desktop::testing
