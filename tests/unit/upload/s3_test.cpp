#include "src/upload/s3.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/upload_service/upload_service.h"
#include "tests/support/upload_service/wait_for_task.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::upload {
namespace {

namespace fs = std::filesystem;
using test_support::RawServer;
using test_support::reply;
using test_support::run_task;
using test_support::stalling_reply;
using test_support::UploadServiceStandIn;

// The bytes repeat every 251 positions, a prime, so the content does not line up with power-of-two
// blocks and a lost, repeated or swapped block changes it. Index 1 gives 7 and index 36 gives 252
// % 251 = 1.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>(i * 7 % 251);
  }
  return text;
}

// True while this process holds a descriptor open on `path`.
bool process_has_open(const fs::path& path) {
  // Each entry is a link to what the descriptor refers to. The link text is compared with path as
  // it stands, so path must be the absolute name the kernel reports.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can vanish between listing and reading; the failed read then gives an empty
    // path, which matches nothing.
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) == path) {
      return true;
    }
  }
  return false;
}

// Whether the descriptor on `path` is closed by the deadline. The task's result can reach the test
// a moment before the task's frame, which owns the descriptor, is gone on its worker thread.
bool closed_soon(const fs::path& path) {
  return ::pelmora_desktop::testing::wait_until([&] { return !process_has_open(path); });
}

class S3UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // folders; the removal below clears what an earlier run with the same id left behind.
    folder_ = fs::temp_directory_path() /
              ("pelmora-s3-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    standin_ = UploadServiceStandIn::start("127.0.0.7");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use standin_ and
    // uploader_ without checking them.
    ASSERT_NE(standin_, nullptr);
    auto uploader = PresignedS3Uploader::create();
    ASSERT_TRUE(uploader.has_value());
    uploader_ = *uploader;
  }
  void TearDown() override {
    // The uploader's cached connection closes with it, so the stand-in stops at once.
    uploader_.reset();
    standin_.reset();
    fs::remove_all(folder_);
  }

  fs::path write_file(const std::string& name, const std::string& bytes) {
    auto path = folder_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The outer optional is empty when the task yielded no result; the inner expected is the outcome
  // of the upload. Tests must check the outer one before looking inside.
  std::optional<std::expected<void, UploadError>> upload(std::string url, fs::path path) {
    return run_task([uploader = uploader_, url = std::move(url), path = std::move(path)] {
      return uploader->upload(url, path);
    });
  }

  fs::path folder_;
  std::unique_ptr<UploadServiceStandIn> standin_;
  std::shared_ptr<PresignedS3Uploader> uploader_;
};

// A dot that opens the name starts no extension, so ".png" has none while "..png" does. Only the
// last path component counts, which is why "folder.png/file" stays generic. Lower-casing covers
// ASCII letters, not the full-width ones, and an invalid byte matters only when it is in the
// extension itself.
TEST(ContentType, ByTheLowerCasedTextAfterTheLastDot) {
  struct Case {
    std::string name;
    std::string_view type;
  };
  const Case cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"photo.Jpeg", "image/jpeg"},
      {"photo.jpg", "image/jpeg"},
      {"a.PNG", "image/png"},
      {"a.webp", "image/webp"},
      {"a.gif", "image/gif"},
      {"clip.MP4", "video/mp4"},
      {"doc.pdf", "application/pdf"},
      {"archive.zip", "application/zip"},
      {"notes.txt", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"gz.tar.ZIP", "application/zip"},
      {"README", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"..png", "image/png"},
      {"name.", "application/octet-stream"},
      {"folder.png/file", "application/octet-stream"},
      {"写真.JPEG", "image/jpeg"},
      {"bad\xff.png", "image/png"},
      {"bad.p\xffng", "application/octet-stream"},
      {"png.ＰＮＧ", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_for_file(fs::path("/tmp/x") / c.name), c.type) << c.name;
  }
  EXPECT_EQ(content_type_for_path("JPG"), "application/octet-stream");
  EXPECT_EQ(content_type_for_path(""), "application/octet-stream");
}

TEST_F(S3UploadTest, PutsTheFileUnchangedWithTypeAndLengthOnly) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string type;
  };
  // The sizes cover no body, a single byte, a full 4096-byte block, and 1048583 bytes, which leave
  // a 7-byte tail after whole blocks.
  const Case cases[] = {
      {"empty.pdf", 0, "application/pdf"},
      {"one.bin", 1, "application/octet-stream"},
      {"piece.PNG", 4096, "image/png"},
      {"archive.zip", (1u << 20) + 7, "application/zip"},
  };
  // The query holds an escaped slash because a presigned signature covers the URL as written;
  // decoding or re-encoding %2F on the way would change the target and miss this answer.
  standin_->answer("PUT", "/bucket/object?X-Sig=a%2Fb&expires=1", reply(200));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write_file(c.name, pattern(c.size));
    auto result = upload(standin_->base_url() + "/bucket/object?X-Sig=a%2Fb&expires=1", path);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value()) << result->error().message;
    auto seen = standin_->requests().back();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/bucket/object?X-Sig=a%2Fb&expires=1");
    EXPECT_EQ(seen.body.size(), c.size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(seen.body == pattern(c.size));
    EXPECT_EQ(seen.header("Content-Type"), c.type);
    // Counted separately, since looking up one value would not reveal a repeated header.
    EXPECT_EQ(seen.header_count("Content-Length"), 1u);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.size));
    std::set<std::string> names;
    for (const auto& [name, value] : seen.headers) {
      names.insert(name);
    }
    // Compares the full set of names, so a header added by the HTTP library fails the test;
    // storage may refuse a presigned request over headers it did not expect.
    EXPECT_EQ(names, (std::set<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));
    EXPECT_TRUE(closed_soon(path));
  }
}

// The task owns copies of its inputs and a share of the client: the caller's URL, path and
// uploader handle may all be gone before the task first runs (ASan catches a dangling one).
TEST_F(S3UploadTest, TheTaskOwnsItsInputsAndOutlivesTheUploaderHandle) {
  standin_->answer("PUT", "/bucket/owned", reply(200));
  const auto bytes = pattern(10000);
  const auto path = write_file("owned.txt", bytes);
  // Lives outside the block so that the task survives the URL and path it was made from.
  std::optional<runtime::Task<std::expected<void, UploadError>>> task;
  {
    auto url = std::make_unique<std::string>(standin_->base_url() + "/bucket/owned");
    auto file = std::make_unique<fs::path>(path);
    task.emplace(uploader_->upload(*url, *file));
  }
  // Drops the fixture's handle before the task runs; from here the task's own share has to keep
  // the client alive.
  uploader_.reset();
  auto result = run_task([task = std::move(task)]() mutable { return std::move(*task); });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message;
  ASSERT_FALSE(standin_->requests().empty());
  EXPECT_TRUE(standin_->requests().back().body == bytes);
}

// The rows include both edges, 299 and 300. A redirect such as 307 counts as a failure and is not
// followed, and the response body does not appear in the message.
TEST_F(S3UploadTest, AnyTwoHundredIsSuccessAndOtherStatusesFail) {
  struct Case {
    int status;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {200, ""},
      {201, ""},
      {204, ""},
      {299, ""},
      {300, "s3 upload failed with status 300 Multiple Choices"},
      {307, "s3 upload failed with status 307 Temporary Redirect"},
      {403, "s3 upload failed with status 403 Forbidden"},
      {404, "s3 upload failed with status 404 Not Found"},
      {500, "s3 upload failed with status 500 Internal Server Error"},
  };
  auto path = write_file("a.gif", "GIF89a");
  for (const auto& c : cases) {
    // Registers the same target again for each row, so the newest answer has to replace the one
    // before it.
    standin_->answer("PUT", "/o", reply(c.status, "<Error/>"));
    auto result = upload(standin_->base_url() + "/o", path);
    ASSERT_TRUE(result.has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(result->has_value()) << c.status;
    } else {
      EXPECT_EQ(*result, std::unexpected(UploadError::s3_upload_failed(c.message))) << c.status;
    }
  }
}

TEST_F(S3UploadTest, LocalFileFailuresSendNothing) {
  auto missing = folder_ / "missing.png";
  auto folder = folder_ / "a folder.zip";
  fs::create_directories(folder);
  struct Case {
    fs::path path;
    std::string message;
  };
  // A folder can be opened, so it is refused one step later, when its metadata is read. The byte
  // 0xff is not valid UTF-8 and appears in the message as the replacement character U+FFFD, bytes
  // EF BF BD.
  const Case cases[] = {
      {missing, "failed to open " + missing.string() + ": No such file or directory"},
      {folder, "failed to read metadata for " + folder.string() + ": not a regular file"},
      {folder_ / "bad\xff name",
       "failed to open " + folder_.string() + "/bad\xEF\xBF\xBD name: No such file or directory"},
  };
  // A ready success answer means that a request sent by mistake would show up both in the result
  // and in the request list.
  standin_->answer("PUT", "/o", reply(200));
  for (const auto& c : cases) {
    // A bad URL too: the file is looked at first.
    for (const std::string& url : {standin_->base_url() + "/o", std::string("not a url")}) {
      auto result = upload(url, c.path);
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, std::unexpected(UploadError::file_read_error(c.message)));
    }
  }
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(S3UploadTest, URLsThatAreNotHttpOrMalformedFailWithoutSendingTheFile) {
  auto path = write_file("doc.pdf", "%PDF-1.7 secret contents");
  // An HTTP library that also accepts file URLs could write the body to this path, so its absence
  // is checked at the end.
  auto target = folder_ / "written-by-url";
  const std::string urls[] = {
      "not a url",
      "http://",
      "file://" + target.string(),
      "ftp://127.0.0.7:21/x",
  };
  // These failures come after the file was opened, so each one must also close it again.
  for (const auto& url : urls) {
    auto result = upload(url, path);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << url;
    EXPECT_EQ(result->error().kind, UploadError::Kind::S3UploadFailed);
    EXPECT_TRUE(result->error().message.starts_with("failed to upload to S3: "))
        << result->error().message;
    EXPECT_TRUE(closed_soon(path));
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(S3UploadTest, ALinkIsNeverFollowedAndNothingOfItsTargetIsSent) {
  const auto secret = write_file("secret.txt", "the target's private bytes");
  const auto link = folder_ / "innocent.pdf";
  fs::create_symlink(secret, link);
  standin_->answer("PUT", "/o", reply(200));
  auto result = upload(standin_->base_url() + "/o", link);
  ASSERT_TRUE(result.has_value());
  // This is the system's text for ELOOP, which an open that refuses links gives for a single link
  // as well; no loop is involved.
  EXPECT_EQ(*result,
            std::unexpected(UploadError::file_read_error("failed to open " + link.string() +
                                                         ": Too many levels of symbolic links")));
  EXPECT_TRUE(standin_->requests().empty());
}

// Only https leaves the machine; plain http only to a loopback address. A refusal names itself
// and never the URL's query.
TEST_F(S3UploadTest, APresignedUrlThatWouldSendInClearIsRefusedBeforeAnythingIsSent) {
  auto path = write_file("doc.pdf", "%PDF-1.7 private");
  // Carries two marker values that the loop searches for in each message.
  const std::string query = "?X-Amz-Credential=AKIDcred&X-Amz-Signature=5ecre75ign";
  // A host name is refused over plain http even when it is localhost; just a literal loopback
  // address will do. The last two URLs are https and fail for the control character they contain.
  const std::string urls[] = {
      "http://storage.example.test/o" + query,
      "http://192.0.2.10/o" + query,
      "http://localhost:1/o" + query,
      "https://storage.pelmora.test/o" + query + "\x01",
      "https://storage.pelmora.test/o\n" + query,
  };
  for (const auto& url : urls) {
    auto result = upload(url, path);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    const auto& message = result->error().message;
    EXPECT_EQ(result->error().kind, UploadError::Kind::S3UploadFailed);
    EXPECT_TRUE(message.starts_with("failed to upload to S3: ")) << message;
    EXPECT_EQ(message.find("AKIDcred"), std::string::npos) << message;
    EXPECT_EQ(message.find("5ecre75ign"), std::string::npos) << message;
    // The parameter is unsigned because bytes of 0x80 and above could be negative as plain char
    // and would then count as control characters.
    EXPECT_TRUE(std::ranges::none_of(message, [](unsigned char c) { return c < 0x20; })) << message;
  }
  EXPECT_NE(upload(urls[0], path)->error().message.find("not https"), std::string::npos);
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(S3UploadTest, AConnectionCutMidBodyFails) {
  auto server = RawServer::start(
      "127.0.0.8", {.read_body = 2000, .reply = {}, .ending = RawServer::Ending::Reset});
  ASSERT_NE(server, nullptr);
  // 8 MiB against a server that resets after reading 2000 bytes, so the connection breaks while
  // most of the body is still unsent.
  auto path = write_file("big.mp4", pattern(8u << 20));
  auto result = upload(server->base_url() + "/o", path);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, UploadError::Kind::S3UploadFailed);
  EXPECT_TRUE(result->error().message.starts_with("failed to upload to S3: "))
      << result->error().message;
  EXPECT_TRUE(closed_soon(path));
}

TEST_F(S3UploadTest, CancellingAStalledUploadEndsItAndClosesTheFile) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t stall_after;
  };
  // 64 MiB is far more than socket buffers usually take in, so the first upload hangs while
  // sending. The 100 bytes of the second fit at once, and it hangs waiting for the answer.
  const Case cases[] = {
      {"stalled mid-body", 64u << 20, 1000},
      {"stalled before answering", 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto standin = UploadServiceStandIn::start("127.0.0.9");
    ASSERT_NE(standin, nullptr);
    standin->answer("PUT", "/slow", stalling_reply(c.stall_after));
    auto path = write_file("stalled.zip", pattern(c.size));
    auto handle = runtime::spawn([uploader = uploader_, url = standin->base_url() + "/slow", path] {
      return uploader->upload(url, path);
    });
    // Cancelling before this point could end a task that had not opened the file or connected yet,
    // and the test would prove nothing.
    ASSERT_TRUE(standin->wait_for_stall());
    // Shows that the descriptor was open at this moment, which gives the closed_soon check below
    // its meaning.
    EXPECT_TRUE(process_has_open(path));
    handle.cancel();
    auto result = test_support::wait_for_task(handle);
    EXPECT_FALSE(result.has_value()) << "a cancelled upload yields nothing";
    EXPECT_TRUE(closed_soon(path));
  }
}

// The order matters: the stall holds the upload part way, the file is cut to 1000 bytes, and only
// then is the server released to read on. The uploader has announced the original length by then
// and cannot deliver it.
TEST_F(S3UploadTest, AFileThatShrinksDuringTheTransferFails) {
  standin_->answer("PUT", "/o", stalling_reply(1000));
  auto path = write_file("shrinking.zip", pattern(64u << 20));
  auto handle = runtime::spawn([uploader = uploader_, url = standin_->base_url() + "/o", path] {
    return uploader->upload(url, path);
  });
  ASSERT_TRUE(standin_->wait_for_stall());
  fs::resize_file(path, 1000);
  standin_->release();
  auto result = test_support::wait_for_task(handle);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, UploadError::Kind::S3UploadFailed);
  // The count of bytes sent is left open, because how much was read before the stall depends on
  // buffering. The total is fixed: 64 << 20 is 67108864.
  EXPECT_TRUE(result->error().message.starts_with("failed to upload to S3: the file ended after "))
      << result->error().message;
  EXPECT_TRUE(result->error().message.ends_with(" of 67108864 bytes")) << result->error().message;
  EXPECT_TRUE(closed_soon(path));
}

}  // namespace
}  // namespace pelmora_desktop::upload
