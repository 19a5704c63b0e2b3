/*
 * Checks the table that hands out a number for each offered update and later keeps the downloaded
 * package under that number. An offer goes through add, set_downloaded, downloaded and remove, and
 * each lookup with a number the table does not hold must fail with a message naming it. The tests
 * share no state: each makes its own table.
 */
#include "src/host/updater/offered_updates.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::host {
namespace {

Update offered(std::string version) {
  return Update{.current_version = "2.1.3",
                .version = std::move(version),
                .download_url = "https://updates.pelmora.test/p",
                .signature = "s",
                .raw_json = {}};
}

VerifiedPackage package(std::string bytes) {
  return {std::make_shared<const std::string>(std::move(bytes))};
}

TEST(OfferedUpdates, NumbersFromOneAndNeverTwice) {
  OfferedUpdates table;
  EXPECT_EQ(table.add(offered("2.1.4")), 1u);
  EXPECT_EQ(table.add(offered("2.1.5")), 2u);
  // Removing the newest entry is the telling case: numbering by table size would hand out 2 again.
  table.remove(2);
  EXPECT_EQ(table.add(offered("2.1.6")), 3u);
  EXPECT_EQ(table.update(1)->version, "2.1.4");
  EXPECT_EQ(table.update(3)->version, "2.1.6");
}

TEST(OfferedUpdates, RefusesUnknownAndUndownloadedUpdates) {
  OfferedUpdates table;
  const auto rid = table.add(offered("2.1.4"));
  EXPECT_EQ(table.update(7).error(), "update 7 not found");
  EXPECT_EQ(table.downloaded(7).error(), "update 7 not found");
  EXPECT_EQ(table.set_downloaded(7, package("x")).error(), "update 7 not found");
  // A known number without a package gets its own message, distinct from an unknown one.
  EXPECT_EQ(table.downloaded(rid).error(), "update 1 has not been downloaded");

  ASSERT_TRUE(table.set_downloaded(rid, package("bytes")).has_value());
  auto downloaded = table.downloaded(rid);
  ASSERT_TRUE(downloaded.has_value());
  EXPECT_EQ(downloaded->first.version, "2.1.4");
  EXPECT_EQ(*downloaded->second.bytes, "bytes");

  table.remove(rid);
  EXPECT_EQ(table.downloaded(rid).error(), "update 1 not found");
  // A download that ends after its update was dropped keeps nothing.
  EXPECT_EQ(table.set_downloaded(rid, package("late")).error(), "update 1 not found");
}

}  // namespace
}  // namespace pelmora_desktop::host
