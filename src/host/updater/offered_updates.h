#pragma once
// The updates a page's check has offered, each under a number (its rid) that the page hands back
// to download or install it. Any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/host/updater.h"

namespace pelmora_desktop::host {

class OfferedUpdates {
 public:
  using Rid = std::uint32_t;

  // Numbers start at 1 and are never given twice.
  Rid add(Update update);
  // "update {rid} not found" once dropped or never given.
  std::expected<Update, std::string> update(Rid rid) const;
  // Keeps a verified package with its update.
  std::expected<void, std::string> set_downloaded(Rid rid, VerifiedPackage package);
  // The update and its package; "update {rid} has not been downloaded" before set_downloaded.
  std::expected<std::pair<Update, VerifiedPackage>, std::string> downloaded(Rid rid) const;
  void remove(Rid rid);

 private:
  struct Entry {
    Update update;
    std::optional<VerifiedPackage> package;
  };
  mutable std::mutex mutex_;
  Rid next_ = 1;
  std::map<Rid, Entry> entries_;
};

}  // namespace pelmora_desktop::host
