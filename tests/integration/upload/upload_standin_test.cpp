// One upload run with the program's own API client and storage transfer against the upload
// service's stand-ins on api.pelmora.test and storage.pelmora.test, over https as in production:
// once over HTTP/2 (what libcurl picks when the server offers it) and once over HTTP/1.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "src/upload/client.h"
#include "src/upload/coordinator.h"
#include "src/upload/s3.h"
#include "tests/support/fake_upload_services.h"
#include "tests/support/upload_service/upload_service.h"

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

  const std::size_t over_http2 = protocol == Protocol::Http2 ? 1 : 0;
  EXPECT_EQ((*api)->http2_requests(), 2 * over_http2);
  EXPECT_EQ((*storage)->http2_requests(), over_http2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, UploadOverHttps,
                         ::testing::Values(Protocol::Http2, Protocol::Http1), [](const auto& info) {
                           return info.param == Protocol::Http2 ? "Http2" : "Http1";
                         });

}  // namespace
}  // namespace pelmora_desktop::upload
