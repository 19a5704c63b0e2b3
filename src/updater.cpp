/*
 * Asks the host's updater for a newer version, offers it in a dialog and installs it on
 * confirmation. Control passes through two separate tasks joined by a dialog: check_task ends once
 * its dialog is requested, and the dialog's answer starts download_and_install_update. The
 * host::Update is moved along that path, from the check result into the dialog callback and on
 * into the second task. Failures in either task are logged, shown in the error dialog and end that
 * task. The tasks and callbacks hold the App by reference, so it must outlive them.
 */
#include "src/updater.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "src/base/log/log.h"
#include "src/base/text/excerpt.h"

namespace pelmora_desktop {
namespace {

constexpr const char* updater_log = "pelmora_desktop::updater";

// The null callback means nobody waits for the answer; the dialog is purely informative.
void show_up_to_date_dialog(host::App& app, const std::string& current) {
  app.dialogs().show_message(
      host::MessageDialogRequest{
          .title = "更新を確認",
          .message = "お使いのバージョン (" + current + ") は最新です。",
          .kind = host::MessageDialogRequest::Kind::Info,
          .buttons = host::MessageDialogRequest::Buttons::Ok,
      },
      nullptr);
}

void show_update_offered_dialog(host::App& app, const std::string& current, host::Update update) {
  std::string message = "新しいバージョン " + base::excerpt(update.version) +
                        " が利用可能です。\n現在のバージョン: " + current +
                        "\n\nダウンロードしてインストールしますか？";
  // The callback owns the update while the dialog is open. It is mutable because it moves the
  // update out when called, so it is good for a single answer.
  app.dialogs().show_message(
      host::MessageDialogRequest{
          .title = "更新を確認",
          .message = std::move(message),
          .kind = host::MessageDialogRequest::Kind::Info,
          .buttons = host::MessageDialogRequest::Buttons::OkCancel,
      },
      [&app, update = std::move(update)](bool confirmed) mutable {
        on_update_dialog_result(confirmed, app, std::move(update));
      });
}

runtime::Task<void> check_task(host::App& app) {
  auto log = log::logger(updater_log);
  const std::string current = app.app_version();
  auto updater = app.updater();
  // A failure to get the updater and a failed check show the user the same opening words; the log
  // lines tell them apart.
  if (!updater) {
    log->error("Failed to initialize updater: {}", updater.error().message);
    show_update_error_dialog(app, "更新の確認に失敗しました: " + updater.error().message);
    co_return;
  }
  auto checking = (*updater)->check();
  auto checked = co_await std::move(checking);
  if (!checked) {
    log->error("Failed to check for updates: {}", checked.error().message);
    show_update_error_dialog(app, "更新の確認に失敗しました: " + checked.error().message);
    co_return;
  }
  // The result has two layers: the outer one held an error if the check failed, the inner one is
  // empty when there is nothing newer. Past this point both are filled, which the double
  // dereference below relies on.
  if (!*checked) {
    log->info("No update available (current: {})", current);
    show_up_to_date_dialog(app, current);
    co_return;
  }
  // The version is the server's text: well-formed, but of any length.
  log->info("Update available: {} -> {}", current, base::excerpt((*checked)->version));
  show_update_offered_dialog(app, current, std::move(**checked));
}

// "Some(N)" for an announced length, "None" without one.
std::string total_text(std::optional<std::uint64_t> total) {
  // An announced length of 2048 gives "Some(2048)".
  return total ? "Some(" + std::to_string(*total) + ")" : "None";
}

}  // namespace

runtime::JoinHandle<void> check_for_updates(host::App& app) {
  // The lambda is no coroutine itself; it passes the reference on as a parameter of check_task, so
  // the running task does not depend on the lambda's captures.
  return runtime::spawn([&app] { return check_task(app); });
}

void show_update_error_dialog(host::App& app, std::string message) {
  app.dialogs().show_message(
      host::MessageDialogRequest{
          .title = "更新エラー",
          .message = std::move(message),
          .kind = host::MessageDialogRequest::Kind::Error,
          .buttons = host::MessageDialogRequest::Buttons::Ok,
      },
      nullptr);
}

void on_update_dialog_result(bool confirmed, host::App& app, host::Update update) {
  if (!confirmed) return;
  // The returned handle is dropped, so the task has to report its own failures, as
  // download_and_install_update does.
  runtime::spawn([&app, update = std::move(update)]() mutable {
    return download_and_install_update(app, std::move(update));
  });
}

runtime::Task<void> download_and_install_update(host::App& app, host::Update update) {
  auto log = log::logger(updater_log);
  // The updater is fetched anew rather than carried over from the check, so this can fail even
  // though the check succeeded.
  auto updater = app.updater();
  if (!updater) {
    log->error("Failed to install update: {}", updater.error().message);
    show_update_error_dialog(app, "更新のインストールに失敗しました: " + updater.error().message);
    co_return;
  }
  // The chunks arrive one after another on the transfer thread; the counter outlives them.
  auto downloaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  host::UpdateChunkCallback on_chunk = [log, downloaded](std::size_t length,
                                                         std::optional<std::uint64_t> total) {
    // fetch_add returns the value before the addition, so length is added once more: with 1000
    // bytes counted, a chunk of 500 returns 1000 and logs 1500.
    const std::uint64_t so_far = downloaded->fetch_add(length) + length;
    log->info("Downloaded {} of {}", so_far, total_text(total));
  };
  host::UpdateFinishedCallback on_finished = [log] {
    log->info("Download complete, installing update");
  };
  // The call is made in its own statement, which keeps the update and both callbacks out of the
  // co_await expression.
  auto installing = (*updater)->download_and_install(std::move(update), std::move(on_chunk),
                                                     std::move(on_finished));
  auto installed = co_await std::move(installing);
  if (!installed) {
    log->error("Failed to install update: {}", installed.error().message);
    show_update_error_dialog(app, "更新のインストールに失敗しました: " + installed.error().message);
    co_return;
  }
  log->info("Update installed, restarting app");
  // The restart is requested before exit, because exit is what ends the program. A failed
  // installation has returned above and reaches neither call.
  app.request_restart();
  app.exit(0);
}

}  // namespace pelmora_desktop
