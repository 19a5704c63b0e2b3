// Quitting from the tray menu while an upload hangs on the object storage: the process still ends
// with exit code 0 through the final exit event, without a crash and without waiting for the
// transfer. The upload's peers are https stand-ins (the test runs under with-standins).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "src/fatal.h"
#include "src/upload/coordinator.h"
#include "tests/integration/tray/tray_fixture.h"
#include "tests/integration/tray/tray_host.h"
#include "tests/support/fake_upload_services.h"
#include "tests/support/standin/standin.h"

namespace pelmora_desktop::testing {
namespace {

namespace standin = test_support::standin;

// Ends the child with `code` after a line that says why, for what the parent reads.
[[noreturn]] void give_up(const char* why, int code) {
  std::fprintf(stderr, "gave up: %s\n", why);
  std::_Exit(code);
}

class TrayQuitTest : public TrayIntegrationTest {};

TEST_F(TrayQuitTest, QuitWhileATransferHangsEndsWithCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A hang is a failure, not a stuck test.
        alarm(120);
        install_fatal_path();
        static std::atomic<bool> stalled = false;
        auto api = standin::StandinServer::start("api.pelmora.test", [](httplib::Server& server) {
          server.Post("/upload/v1/presigned", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                R"({"external_id":"ext-1","file_name":"big.bin",)"
                R"("share_url":"https://pelmora.test/s/1","direct_url":"https://pelmora.test/d/1",)"
                R"("presigned_url":"https://storage.pelmora.test/o/1"})",
                "application/json");
          });
        });
        // Takes the first piece of the body and then stops reading for good.
        auto storage =
            standin::StandinServer::start("storage.pelmora.test", [](httplib::Server& server) {
              server.Put("/o/1", [](const httplib::Request&, httplib::Response&,
                                    const httplib::ContentReader& reader) {
                reader([](const char*, std::size_t) {
                  stalled = true;
                  std::this_thread::sleep_for(std::chrono::hours(1));
                  return true;
                });
              });
            });
        if (!api || !storage) give_up("the stand-ins did not start", 7);
        const auto file = home() / "big.bin";
        std::ofstream(file, std::ios::binary) << std::string(8 * 1024 * 1024, 'b');

        auto app = make_program([file](host::App& app) -> std::expected<void, host::SetupError> {
          auto ready = setup_app(app);
          if (!ready) return ready;
          // The upload road as the dialog flow starts it, with the program's own peers and a
          // token of the test's.
          auto program = app.state().get<upload::UploadServices>();
          upload::UploadServices services{std::make_shared<upload::testing::FakeTokenProvider>(),
                                          program->upload_api, program->s3_uploader,
                                          program->notifier};
          runtime::spawn([file, services] {
            return upload::run_upload_coordinator({file}, upload::UploadSettings{}, services);
          });
          return ready;
        });
        if (!app) give_up("the program was not built", 7);

        std::thread desktop([&app] {
          for (int i = 0; i < 3000 && !stalled; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (!stalled) give_up("the transfer never reached the storage", 7);
          // The item lives on the program's own connection, the process's shared one.
          GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
          const test_support::RegisteredItem item{g_dbus_connection_get_unique_name(own),
                                                  "/StatusNotifierItem"};
          auto host = TrayHost::connect();
          if (!host) give_up("no session bus", 7);
          auto menu = host->menu_path(item);
          auto layout = menu ? host->menu_layout(item.bus, *menu) : std::nullopt;
          if (!layout) give_up("the tray menu was not found", 7);
          for (const auto& node : *layout) {
            if (node.label == "Pelmora を終了") host->click(item.bus, *menu, node.id);
          }
        });
        desktop.detach();
        app->run([](host::App&, const host::RunEvent& event) {
          if (event.kind != host::RunEvent::Kind::Exit) return;
          std::fprintf(stderr, "exit event %d\n", event.exit_code);
          std::error_code ignored;
          std::filesystem::remove_all(home(), ignored);
        });
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("exit event 0"),
                       ::testing::Not(::testing::HasSubstr("fatal internal error")),
                       ::testing::Not(::testing::HasSubstr("gave up"))));
}

}  // namespace
}  // namespace pelmora_desktop::testing
