// One upload run with the program's own API client and storage transfer against the upload
// service's stand-ins on api.pelmora.test and storage.pelmora.test, over https as in production:
// once against servers that offer HTTP/2 beside HTTP/1.1 and once against HTTP/1.1-only ones.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "src/upload/client.h"
#include "src/upload/coordinator.h"
#include "src/upload/s3.h"
#include "tests/support/fake_upload_services.h"
#include "tests/support/upload_service/upload_service.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::upload {
namespace {

using test_support::reply;
using test_support::UploadServiceStandIn;
using test_support::standin::Protocol;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 % 251);
  return bytes;
}

class UploadOverHttps : public ::testing::TestWithParam<Protocol> {};

TEST_P(UploadOverHttps, AFileGoesThroughPresignStorageAndFinalize) {
  const Protocol protocol = GetParam();
  auto api = UploadServiceStandIn::start_https("api.pelmora.test", protocol);
  ASSERT_TRUE(api.has_value()) << api.error().message;
  auto storage = UploadServiceStandIn::start_https("storage.pelmora.test", protocol);
  ASSERT_TRUE(storage.has_value()) << storage.error().message;

  // A signed path with "/./" and an escaped blank: it must reach the store as signed.
  const std::string object =
      "/bucket/./u-1/report%20v2.pdf?X-Amz-Expires=60&X-Amz-Signature=0ddba11c0ffee";
  (*api)->answer(
      "POST", "/upload/v1/presigned",
      reply(200,
            R"({"external_id":"ext-9","file_name":"report v2 (1).pdf",)"
            R"("share_url":"https://pelmora.test/s/9","direct_url":"https://pelmora.test/d/9",)"
            R"("presigned_url":"https://storage.pelmora.test)" +
                object + "\"}"));
  (*api)->answer("PUT", "/file?update_type=uploaded", reply(200));
  (*storage)->answer("PUT", object, reply(200));

  testing::ScratchDir files;
  const std::string bytes = pattern((3u << 20) + 11);
  const auto path = files.write("report v2.pdf", bytes);
  auto client = UploadApiClient::create((*api)->base_url());
  auto uploader = PresignedS3Uploader::create();
  ASSERT_TRUE(client && uploader);
  testing::FakeUploadServices fakes;
  UploadServices services{fakes.token, *client, *uploader, fakes.notifier};
  auto results = testing::run_task([&]() -> runtime::Task<std::vector<UploadFileResult>> {
    auto task = run_upload_coordinator({path}, UploadSettings{}, services);
    co_return co_await std::move(task);
  });

  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front(), (UploadFileResult{"report v2.pdf", "https://pelmora.test/s/9", {}}));
  EXPECT_EQ(
      fakes.notifier->events(),
      (std::vector<std::string>{"progress 1", "completed report v2.pdf https://pelmora.test/s/9"}));

  const auto calls = (*api)->requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/upload/v1/presigned");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(calls[0].header("X-App-Platform"), "windows");
  EXPECT_EQ(calls[1].method, "PUT");
  EXPECT_EQ(calls[1].target, "/file?update_type=uploaded");
  EXPECT_EQ(calls[1].body, R"({"file_name":"report v2 (1).pdf"})");

  const auto puts = (*storage)->requests();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, object);
  EXPECT_TRUE(puts[0].body == bytes) << puts[0].body.size() << " of " << bytes.size() << " bytes";
  EXPECT_EQ(puts[0].header("Content-Type"), "application/pdf");
  EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_FALSE(puts[0].header("Authorization").has_value());

  // The API calls take HTTP/2 where it is offered; the storage PUT stays on HTTP/1.1 even there.
  const std::string api_version = protocol == Protocol::Http2 ? "HTTP/2" : "HTTP/1.1";
  EXPECT_EQ(calls[0].version, api_version);
  EXPECT_EQ(calls[1].version, api_version);
  EXPECT_EQ(puts[0].version, "HTTP/1.1");
}

// CPU time used so far by the HTTP clients' transfer threads.
std::chrono::milliseconds transfer_threads_cpu() {
  long ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "pelmora-http") continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // After the name in parentheses: field 3 (the state) onwards; 14 and 15 are user and system.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index >= 14) ticks += std::stol(field);
    }
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// How far this process has read the file at `path`; nothing once no descriptor holds it.
std::optional<std::uint64_t> read_position(const std::filesystem::path& path) {
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(fd.path(), ignored) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("pos:")) return std::stoull(line.substr(4));
    }
  }
  return std::nullopt;
}

// A store that stops reading closes the client's HTTP/2 flow-control window, or fills TCP's
// buffers over HTTP/1.1 (what the storage PUT uses). The client must then wait: read no further
// into the file than the windows and buffers hold, and not spin on a socket that is writable but
// may not be written to. When the store reads again the upload ends whole; when the upload is
// cancelled instead, the store sees its body end short once the client goes.
TEST(UploadToAStore, ThatStopsReadingHoldsTheUploadBackWithoutSpinning) {
  struct Case {
    std::string name;
    http::HttpVersion version;
    bool cancel;
  };
  const Case cases[] = {
      {"HTTP/1.1, the store reads again", http::HttpVersion::Http1_1, false},
      {"HTTP/1.1, the upload is cancelled", http::HttpVersion::Http1_1, true},
      {"HTTP/2, the store reads again", http::HttpVersion::Negotiated, false},
      {"HTTP/2, the upload is cancelled", http::HttpVersion::Negotiated, true},
  };
  testing::ScratchDir files;
  const std::string bytes = pattern(48u << 20);
  const auto path = files.write("big.zip", bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = UploadServiceStandIn::start_https("storage.pelmora.test", Protocol::Http2);
    ASSERT_TRUE(storage.has_value()) << storage.error().message;
    (*storage)->answer("PUT", "/o/big", test_support::stalling_reply(1000));
    auto uploader = PresignedS3Uploader::create({}, c.version);
    ASSERT_TRUE(uploader.has_value());
    auto handle = runtime::spawn([uploader = *uploader, url = (*storage)->base_url() + "/o/big",
                                  path] { return uploader->upload(url, path); });
    ASSERT_TRUE((*storage)->wait_for_stall());

    // The client sends until the windows are full, then its reading of the file settles.
    std::optional<std::uint64_t> position;
    auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(::pelmora_desktop::testing::wait_until([&] {
      const auto now = read_position(path);
      if (now != position) {
        position = now;
        changed = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(300);
    }));
    ASSERT_TRUE(position.has_value());
    EXPECT_LT(*position, bytes.size() / 2) << "the windows did not hold the client back";
    const auto cpu_before = transfer_threads_cpu();
    const auto waited_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the span measured
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - waited_from);
    EXPECT_LT(transfer_threads_cpu() - cpu_before, waited / 5) << "the client spun while waiting";

    if (c.cancel) handle.cancel();
    (*storage)->release();
    auto result = ::pelmora_desktop::testing::wait_for_task(handle);
    // libcurl resets a cancelled stream only when the connection is next used or closed.
    uploader->reset();
    ASSERT_TRUE((*storage)->wait_for_requests(1));
    const auto put = (*storage)->requests().front();
    EXPECT_EQ(put.version, c.version == http::HttpVersion::Http1_1 ? "HTTP/1.1" : "HTTP/2");
    if (c.cancel) {
      EXPECT_FALSE(result.has_value());
      EXPECT_FALSE(put.body_complete);
      EXPECT_LT(put.body_bytes, bytes.size());
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(result->has_value()) << result->error().message;
      EXPECT_TRUE(put.body_complete);
      EXPECT_TRUE(put.body == bytes) << put.body.size() << " of " << bytes.size() << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, UploadOverHttps,
                         ::testing::Values(Protocol::Http2, Protocol::Http1), [](const auto& info) {
                           return info.param == Protocol::Http2 ? "Http2" : "Http1";
                         });

}  // namespace
}  // namespace pelmora_desktop::upload
