#pragma once
// The former home of the task waits; they are in tests/support/wait.h now.

#include "tests/support/wait.h"

namespace pelmora_desktop::test_support {

using ::pelmora_desktop::testing::run_task;
using ::pelmora_desktop::testing::wait_for_task;

}  // namespace pelmora_desktop::test_support
