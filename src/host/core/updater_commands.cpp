/*
 * Answers the page's updater commands by running one coroutine per call. A check puts the update
 * it finds into the facility's table of offered updates and answers with its rid; the other
 * commands take that rid to look the update up again. download stores the package in the same
 * table, where install expects it, while download_and_install does both in one go. The responder
 * moves from the invocation into the task, which answers through it on success and on failure.
 */
#include "src/host/core/updater_commands.h"

#include <cstdint>
#include <string>
#include <utility>

#include "src/host/core/command_arguments.h"
#include "src/host/core/table_facility.h"

namespace pelmora_desktop::host {
namespace {

using Rid = OfferedUpdates::Rid;

// The rid goes back to the page with the version data, since the later commands name the update by
// it alone. ordered_json keeps the fields in the order they are set here.
nlohmann::ordered_json metadata(Rid rid, const Update& update) {
  nlohmann::ordered_json answer;
  answer["rid"] = rid;
  answer["currentVersion"] = update.current_version;
  answer["version"] = update.version;
  answer["rawJson"] = update.raw_json;
  return answer;
}

// Each command's work, as a task that answers the page itself.
runtime::Task<void> check(std::shared_ptr<UpdaterFacility> facility, PageResponder responder) {
  auto updater = facility->create();
  if (!updater) co_return responder.reject(updater.error().message);
  auto checking = (*updater)->check();
  auto checked = co_await std::move(checking);
  if (!checked) co_return responder.reject(checked.error().message);
  // No update is a success, not an error: the page's promise resolves with null, and nothing
  // enters the table.
  if (!*checked) co_return responder.resolve(nullptr);
  const Rid rid = facility->offered().add(**checked);
  responder.resolve(metadata(rid, **checked));
}

runtime::Task<void> download(std::shared_ptr<UpdaterFacility> facility, Rid rid,
                             PageResponder responder) {
  auto update = facility->offered().update(rid);
  if (!update) co_return responder.reject(update.error());
  auto updater = facility->create();
  if (!updater) co_return responder.reject(updater.error().message);
  auto downloading = (*updater)->download(std::move(*update), nullptr, nullptr);
  auto package = co_await std::move(downloading);
  if (!package) co_return responder.reject(package.error().message);
  // The table is consulted again after the await: another task may have removed the rid while the
  // package was loading, so storing can fail though the first look-up succeeded.
  if (auto kept = facility->offered().set_downloaded(rid, std::move(*package)); !kept) {
    co_return responder.reject(kept.error());
  }
  responder.resolve(nullptr);
}

runtime::Task<void> install(std::shared_ptr<UpdaterFacility> facility, Rid rid,
                            PageResponder responder) {
  // Needs an earlier download under this rid; the pair holds the update and its package, in the
  // order install takes them.
  auto downloaded = facility->offered().downloaded(rid);
  if (!downloaded) co_return responder.reject(downloaded.error());
  auto updater = facility->create();
  if (!updater) co_return responder.reject(updater.error().message);
  auto installing =
      (*updater)->install(std::move(downloaded->first), std::move(downloaded->second));
  auto installed = co_await std::move(installing);
  if (!installed) co_return responder.reject(installed.error().message);
  // Reached only after a successful install; a failure has returned above without removing the
  // rid.
  facility->offered().remove(rid);
  responder.resolve(nullptr);
}

runtime::Task<void> download_and_install(std::shared_ptr<UpdaterFacility> facility, Rid rid,
                                         PageResponder responder) {
  auto update = facility->offered().update(rid);
  if (!update) co_return responder.reject(update.error());
  auto updater = facility->create();
  if (!updater) co_return responder.reject(updater.error().message);
  auto installing = (*updater)->download_and_install(std::move(*update), nullptr, nullptr);
  auto installed = co_await std::move(installing);
  if (!installed) co_return responder.reject(installed.error().message);
  facility->offered().remove(rid);
  responder.resolve(nullptr);
}

using RidTask = runtime::Task<void> (*)(std::shared_ptr<UpdaterFacility>, Rid, PageResponder);

TableFacility::Command with_rid(std::shared_ptr<UpdaterFacility> facility, RidTask task) {
  return [facility = std::move(facility), task](Invocation& invocation) {
    auto rid = CommandArguments(invocation.arguments).whole_number<Rid>("rid");
    // Rejected before the responder is moved out below, so the invocation can still answer.
    if (!rid) return reject_argument(invocation, "rid", "an update id");
    runtime::spawn(
        [facility, task, rid = *rid, responder = std::move(invocation.responder)]() mutable {
          return task(facility, rid, std::move(responder));
        });
  };
}

}  // namespace

std::shared_ptr<PageFacility> make_updater_page_facility(
    std::shared_ptr<UpdaterFacility> facility) {
  TableFacility::Commands commands;
  // The check's arguments (the page's options) are not read.
  commands["check"] = [facility](Invocation& invocation) {
    runtime::spawn([facility, responder = std::move(invocation.responder)]() mutable {
      return check(facility, std::move(responder));
    });
  };
  commands["download"] = with_rid(facility, &download);
  commands["install"] = with_rid(facility, &install);
  commands["download_and_install"] = with_rid(facility, &download_and_install);
  return std::make_shared<TableFacility>("updater", std::move(commands));
}

}  // namespace pelmora_desktop::host
