#pragma once
// The notifications a fake application was asked to show, as title and body, for comparing
// against a table.

#include <string>
#include <vector>

#include "tests/support/fake_app.h"

namespace pelmora_desktop::notification_test {

struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

inline std::vector<Shown> shown(testing::FakeApp& app) {
  std::vector<Shown> out;
  for (const auto& n : app.fake_notifications().shown()) out.push_back({n.title, n.body});
  return out;
}

}  // namespace pelmora_desktop::notification_test
