/*
 * Checks that a store keyed by type gives null for a type it doesn't hold, takes one value per
 * type, refuses a second with false while keeping the first, and keeps different types apart.
 */
#include "src/host/state_store.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::host {
namespace {

struct Bundle {
  int id;
};
struct Other {
  int id;
};

TEST(StateStore, KeepsOneValuePerTypeAndTheFirstWins) {
  StateStore store;
  EXPECT_EQ(store.get<Bundle>(), nullptr);
  auto first = std::make_shared<Bundle>(Bundle{1});
  EXPECT_TRUE(store.manage(first));
  EXPECT_FALSE(store.manage(std::make_shared<Bundle>(Bundle{2})));
  EXPECT_EQ(store.get<Bundle>(), first);
  EXPECT_EQ(store.get<Other>(), nullptr);
  EXPECT_TRUE(store.manage(std::make_shared<Other>(Other{3})));
  EXPECT_EQ(store.get<Other>()->id, 3);
  EXPECT_EQ(store.get<Bundle>()->id, 1);
}

}  // namespace
}  // namespace pelmora_desktop::host
