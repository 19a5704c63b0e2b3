/*
 * Takes one upload from the chosen paths to the page left in the main window. The run collects
 * names and sizes on a blocking thread, opens the settings window and suspends until an answer
 * arrives, then hands paths and settings to the coordinator and navigates the main window by the
 * results. Confirming, cancelling and destroying the window all compete for one single-use sender
 * in a shared SettingsReply, guarded by its mutex: the first takes it and the others find the slot
 * empty. While the answer is awaited, a second task sends the file list once the page listens for
 * it. An empty answer ends the run without an upload.
 */
#include "src/upload_dialog.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <pelmora/build_settings.h>
#include "config/windows.h"
#include "src/base/log/log.h"
#include "src/base/url/url.h"
#include "src/fatal.h"
#include "src/injected_scripts.h"
#include "src/notifications.h"
#include "src/upload/coordinator.h"
#include "src/upload/file_names.h"
#include "src/upload/record_reader.h"
#include "src/upload/token_failure.h"

namespace pelmora_desktop {
namespace {

constexpr std::string_view dialog_log = "pelmora_desktop::upload_dialog";
constexpr std::string_view dialog_label = app_context::upload_settings_window.label;
constexpr std::string_view pending_files_event = "pending-upload-info";

host::WindowSettings upload_settings_window() {
  auto settings = host::declared_window_settings(app_context::upload_settings_window);
  settings.resizable = true;
  settings.centered = true;
  return settings;
}

// Runs `take` on the reply's slot under its lock. Nothing in a taker fails for ordinary input;
// one that throws anyway leaves the answer undecided, which no later taker could repair.
template <class F>
void with_reply_slot(SettingsReply& reply, F take) {
  // The lock is held for the whole of `take`, parsing and sending included, so two answers
  // arriving on different threads are decided one after the other.
  std::scoped_lock lock(reply.mutex);
  try {
    take(reply.sender);
  } catch (...) {
    fatal_error("tx lock");
  }
}

std::optional<SettingsReply::Sender> take_sender(std::optional<SettingsReply::Sender>& slot) {
  // Moving out of the optional alone would leave it engaged with a spent sender. The exchange
  // empties it, which is how a later taker learns that the answer has been given.
  return std::exchange(slot, std::nullopt);
}

// Unminimise, show, focus, in this order; a failed request does not stop the next one.
void bring_to_front(host::Window& window) {
  std::ignore = window.unminimize();
  std::ignore = window.show();
  std::ignore = window.set_focus();
}

bool is_web_url(std::string_view url) {
  auto parsed = base::parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

}  // namespace

nlohmann::json pending_file_infos_json(const std::vector<PendingFileInfo>& infos) {
  // An explicit array, so that no files give [] and not null. One file "a.txt" of 12 bytes gives
  // [{"name":"a.txt","size":12}].
  auto list = nlohmann::json::array();
  for (const auto& info : infos) list.push_back({{"name", info.name}, {"size", info.size}});
  return list;
}

std::vector<PendingFileInfo> collect_pending_file_infos(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<PendingFileInfo> infos;
  infos.reserve(paths.size());
  for (const auto& path : paths) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // With an error code file_size does not throw but returns the largest value of its type, so a
    // failed lookup is turned into 0 here. The file still gets its entry: the list keeps one per
    // path, in the order of the paths.
    infos.push_back(PendingFileInfo{.name = upload::path_final_component(path).value_or(""),
                                    .size = error ? 0 : static_cast<std::uint64_t>(size)});
  }
  return infos;
}

void on_settings_submitted(SettingsReply& reply, const host::Event& event) {
  with_reply_slot(reply, [&](std::optional<SettingsReply::Sender>& slot) {
    // The sender is taken before the payload is read, so the first submission decides the answer
    // even when its settings turn out to be unreadable.
    auto sender = take_sender(slot);
    if (!sender) return;
    // The default handler throws on invalid UTF-8, and a throw in here ends in fatal_error.
    // Replacing the bad bytes leaves the decision to the settings reader.
    const auto text = event.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto settings = upload::read_upload_settings(text);
    if (!settings) {
      log::logger(dialog_log)->warn("Failed to parse upload settings: {}", settings.error());
      // Unreadable settings are answered like a cancel, so the waiting flow ends instead of
      // waiting on.
      std::move(*sender).send(std::nullopt);
      return;
    }
    // A flow that no longer waits drops the value.
    std::move(*sender).send(std::move(*settings));
  });
}

void on_settings_cancelled(SettingsReply& reply) {
  with_reply_slot(reply, [](std::optional<SettingsReply::Sender>& slot) {
    if (auto sender = take_sender(slot)) std::move(*sender).send(std::nullopt);
  });
}

void on_upload_dialog_window_event(SettingsReply& reply, const host::WindowEvent& event) {
  // Destruction counts as a cancel only if nothing was answered before. When the flow itself
  // closes the window after an answer, the slot is already empty and this does nothing.
  if (event.kind() != host::WindowEventKind::Destroyed) return;
  on_settings_cancelled(reply);
}

runtime::Task<std::optional<upload::UploadSettings>> show_upload_settings_dialog(
    host::App& app, std::vector<PendingFileInfo> infos) {
  auto log = log::logger(dialog_log);
  // One dialog at a time: a second run only focuses the open window and ends as cancelled, while
  // the first keeps its own reply and goes on waiting.
  if (auto open = app.window(dialog_label)) {
    log->warn("Upload settings dialog already open");
    std::ignore = open->set_focus();
    co_return std::nullopt;
  }

  auto channel = runtime::oneshot<std::optional<upload::UploadSettings>>();
  auto reply = std::make_shared<SettingsReply>();
  reply->sender.emplace(std::move(channel.first));
  // Built and given its handler in one step on the main thread, where windows are destroyed: a
  // window closed at once cannot slip between the two and leave the flow waiting for ever.
  auto build = [&app, reply]() -> std::expected<std::shared_ptr<host::Window>, host::HostError> {
    auto window = app.create_window(upload_settings_window());
    if (window) {
      (*window)->on_window_event([reply](host::Window&, host::WindowEvent& event) {
        on_upload_dialog_window_event(*reply, event);
      });
    }
    return window;
  };
  auto building = host::call_on_main<std::shared_ptr<host::Window>>(app, std::move(build));
  auto built = co_await std::move(building);
  if (!built) {
    log->warn("Failed to create upload settings dialog: {}", built.error().message);
    co_return std::nullopt;
  }
  // Drops the window reference inside the result, so this coroutine does not hold the window while
  // it waits. It is looked up by label again at the end.
  built->reset();

  auto on_confirmed = [reply](const host::Event& event) { on_settings_submitted(*reply, event); };
  const auto confirmed = app.events().listen("upload-confirmed", std::move(on_confirmed));
  auto on_cancelled = [reply](const host::Event&) { on_settings_cancelled(*reply); };
  const auto cancelled = app.events().listen("upload-cancelled", std::move(on_cancelled));
  reply.reset();

  // A task of its own, so that waiting for the page to listen does not delay taking the answer. It
  // uses `app` by reference, which is why it is joined below.
  auto file_list = runtime::spawn([&app, infos = std::move(infos)]() mutable {
    return emit_pending_upload_info(app, std::move(infos));
  });

  auto answer = channel.second.receive();
  auto received = co_await std::move(answer);
  // Answered: a list still waiting for the page has nothing left to show. It ends before the
  // run does, so nothing of the run is left using the application.
  file_list.cancel();
  auto file_list_end = file_list.join();
  co_await std::move(file_list_end);

  // The listeners belong to this run. Left registered, they would pile up with each dialog and
  // keep this run's reply alive.
  app.events().unlisten(confirmed);
  app.events().unlisten(cancelled);
  // The window may be gone already, since its destruction is one of the possible answers.
  if (auto window = app.window(dialog_label)) std::ignore = window->close();
  // Two levels of empty: here no value arrived at all, while below the value itself may be
  // nullopt, a cancel. The caller sees both as a cancel.
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

runtime::Task<void> emit_pending_upload_info(host::App& app, std::vector<PendingFileInfo> infos,
                                             FileListTiming timing) {
  auto settle = timing.pause(timing.settle);
  co_await std::move(settle);
  const auto deadline = timing.now() + timing.listen_cap;
  // Ends when the page listens, the window is gone or the deadline has passed. The list is sent in
  // each case, and a failure to send is only logged.
  while (app.window(dialog_label) != nullptr &&
         !app.events().page_listens(dialog_label, pending_files_event)) {
    const auto now = timing.now();
    if (now >= deadline) break;
    // The last pause is cut to the time left: with a poll of 50 ms and 20 ms to go it asks for 20
    // ms. The check above keeps the difference positive.
    auto look_again = timing.pause(std::min(timing.poll, deadline - now));
    co_await std::move(look_again);
  }
  auto sent = app.events().emit_to(dialog_label, std::string(pending_files_event),
                                   pending_file_infos_json(infos));
  if (!sent) {
    log::logger(dialog_log)->warn("Failed to emit file info to dialog: {}", sent.error().message);
  }
}

runtime::Task<void> run_upload_dialog(host::App& app, std::vector<std::filesystem::path> paths,
                                      std::shared_ptr<upload::UploadServices> services) {
  auto log = log::logger(dialog_log);
  // Captures a copy, because `paths` itself is moved into the coordinator later.
  auto collect = [paths] { return collect_pending_file_infos(paths); };
  auto collecting = runtime::run_blocking(std::move(collect));
  auto infos = co_await std::move(collecting);
  if (!infos)
    fatal_error("the file infos of an upload could not be collected: " + infos.error().message);

  auto dialog = show_upload_settings_dialog(app, std::move(*infos));
  auto settings = co_await std::move(dialog);
  if (!settings) {
    log->info("Upload cancelled by user");
    co_return;
  }

  auto upload = upload::run_upload_coordinator(std::move(paths), std::move(*settings), *services);
  const auto results = co_await std::move(upload);
  log->info("Upload finished: {} result(s)", results.size());
  bool sign_in = false;
  // Each share link navigates the same window, so a later one replaces an earlier one. A result's
  // error is checked for sign-in even when it also has a link.
  for (const auto& result : results) {
    if (result.share_url) {
      log->info("  {} -> {}", result.name, *result.share_url);
      navigate_to_share_url(app, *result.share_url);
    } else if (result.error) {
      log->warn("  {} -> error: {}", result.name, upload::upload_error_diagnostic(*result.error));
    }
    if (result.error && requires_sign_in(*result.error)) sign_in = true;
  }
  // Once, after every share link, so the sign-in page is what stays in "main".
  if (sign_in) navigate_to_login(app);
}

bool requires_sign_in(const upload::UploadError& error) {
  using Kind = upload::UploadError::Kind;
  if (error.kind == Kind::Unauthorized) return true;
  // Validation errors are told apart by their exact text, so these constants must stay equal to
  // the messages the upload code puts into its errors.
  return error.kind == Kind::ValidationError && (error.message == upload::kTokenExpiredText ||
                                                 error.message == upload::kSignInRequiredText);
}

std::string share_navigation_script(std::string_view share_url) {
  // Inside a single-quoted literal: a line break or U+2028/U+2029 would end it early.
  std::string literal;
  literal.reserve(share_url.size());
  for (std::size_t i = 0; i < share_url.size(); ++i) {
    const char c = share_url[i];
    // The backslash must be escaped as well: a trailing one would otherwise escape the closing
    // quote. For example, a'b becomes a\'b. Double quotes stay as they are, so the result fits
    // only a single-quoted literal.
    if (c == '\\') {
      literal += "\\\\";
    } else if (c == '\'') {
      literal += "\\'";
    } else if (c == '\r') {
      literal += "\\r";
    } else if (c == '\n') {
      literal += "\\n";
    } else if (share_url.substr(i).starts_with("\u2028")) {
      literal += "\\u2028";
      // U+2028 is three bytes in UTF-8 (E2 80 A8): two are skipped here and the third by the
      // loop's own increment. U+2029 below works the same way.
      i += 2;
    } else if (share_url.substr(i).starts_with("\u2029")) {
      literal += "\\u2029";
      i += 2;
    } else {
      literal += c;
    }
  }
  return "window.location.href = '" + literal + "';";
}

std::string login_navigation_script() {
  return fill_login_navigation_script(build_settings::web_origin);
}

void navigate_to_share_url(host::App& app, std::string_view share_url) {
  auto log = log::logger(dialog_log);
  // A share link is a web page; any other scheme (javascript:, file:, data:) would run or open
  // something else in the signed-in window.
  if (!is_web_url(share_url)) {
    log->warn("Refused to navigate to share URL: not an http or https URL");
    return;
  }
  auto window = app.window(app_context::main_window.label);
  if (!window) {
    log->warn("Cannot navigate to share URL: main window not found");
    return;
  }
  bring_to_front(*window);
  if (auto done = window->web_view().evaluate_script(share_navigation_script(share_url)); !done) {
    log->warn("Failed to navigate to share URL: {}", done.error().message);
  }
  log->info("Navigated to share URL in app: {}", share_url);
}

void navigate_to_login(host::App& app) {
  auto log = log::logger(dialog_log);
  auto window = app.window(app_context::main_window.label);
  if (!window) {
    log->warn("Cannot navigate to login: main window not found");
    return;
  }
  bring_to_front(*window);
  if (auto done = window->web_view().evaluate_script(login_navigation_script()); !done) {
    log->warn("Failed to navigate to login: {}", done.error().message);
  }
  send_os_notification(app, "Pelmora", "ログインしてください");
  log->info("Navigated to login page due to authentication error");
}

}  // namespace pelmora_desktop
