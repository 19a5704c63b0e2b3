// The demo as scripts/run starts it: the launcher brings up the stand-ins of the service and the
// program, the main window reaches the web application's sign-in page, and quitting from the tray
// ends the program, the launcher with its exit code, and every stand-in of the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/standin/standin.h"

namespace pelmora_desktop::testing {
namespace {

namespace standin = test_support::standin;

// Whether something still accepts connections on the stand-in's address and port.
bool listening(const standin::Endpoint& endpoint) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(standin::standin_port);
  ::inet_pton(AF_INET, endpoint.address.c_str(), &where.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  ::close(fd);
  return connected;
}

TEST(DemoStartTest, ShowsTheSignInPageAndQuitsFromTheTrayLeavingNothingRunning) {
  auto run = standin::RunFolder::from_environment();
  ASSERT_TRUE(run.has_value()) << run.error().message;
  UserFolders user;
  ChildProcess launcher({PELMORA_DEMO_PATH, PELMORA_PROGRAM_PATH}, user);

  ASSERT_TRUE(wait_until([&] {
    return launcher.output().find("pelmora.test GET /login 200") != std::string::npos;
  })) << launcher.output();
  // Signed out, the web origin's start sends the window on to the sign-in page.
  EXPECT_THAT(launcher.output(), ::testing::HasSubstr("pelmora.test GET / 302"));
  ASSERT_TRUE(wait_until([&] { return listening(*run->endpoint("api.pelmora.test")); }));

  const auto programs = children_named(launcher.pid(), "pelmora");
  ASSERT_EQ(programs.size(), 1u) << launcher.output();
  const pid_t program = programs.front();
  ASSERT_TRUE(choose_in_tray(program, "Pelmora を終了"));

  const auto code = launcher.wait_for_exit();
  ASSERT_TRUE(code.has_value()) << "the launcher did not end: " << launcher.output();
  EXPECT_EQ(*code, 0) << launcher.output();
  EXPECT_THAT(launcher.output(), ::testing::HasSubstr("the program ended with exit code 0"));
  EXPECT_NE(kill(program, 0), 0) << "the program is still running";
  for (const auto& endpoint : run->endpoints()) {
    EXPECT_FALSE(listening(endpoint)) << endpoint.name << " still answers";
  }
}

}  // namespace
}  // namespace pelmora_desktop::testing
