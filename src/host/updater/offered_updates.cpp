/*
 * Keeps offered updates in a map under rising numbers and carries each from offered, to downloaded
 * once a package is attached, to removed. Every method holds the one mutex for its whole body and
 * returns values, so no reference into the map outlives the lock. A number that is not in the map
 * gives an error text from the lookups.
 */
#include "src/host/updater/offered_updates.h"

namespace pelmora_desktop::host {
namespace {

std::string not_found(OfferedUpdates::Rid rid) {
  return "update " + std::to_string(rid) + " not found";
}

}  // namespace

OfferedUpdates::Rid OfferedUpdates::add(Update update) {
  std::scoped_lock lock(mutex_);
  const Rid rid = next_++;
  entries_.emplace(rid, Entry{std::move(update), std::nullopt});
  return rid;
}

std::expected<Update, std::string> OfferedUpdates::update(Rid rid) const {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::unexpected(not_found(rid));
  return it->second.update;
}

std::expected<void, std::string> OfferedUpdates::set_downloaded(Rid rid, VerifiedPackage package) {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::unexpected(not_found(rid));
  it->second.package = std::move(package);
  return {};
}

std::expected<std::pair<Update, VerifiedPackage>, std::string> OfferedUpdates::downloaded(
    Rid rid) const {
  std::scoped_lock lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return std::unexpected(not_found(rid));
  if (!it->second.package) {
    return std::unexpected("update " + std::to_string(rid) + " has not been downloaded");
  }
  return std::pair{it->second.update, *it->second.package};
}

void OfferedUpdates::remove(Rid rid) {
  std::scoped_lock lock(mutex_);
  // Erasing a number that is already gone does nothing, so a repeated remove is harmless.
  entries_.erase(rid);
}

}  // namespace pelmora_desktop::host
