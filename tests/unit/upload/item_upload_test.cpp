/*
 * Runs upload_item_with_retry against fake services and checks the returned UploadFileResult
 * together with what the fakes recorded. The table test queues answers for presign, transfer and
 * finalize, drives the task to its end through run_task, then compares call counts, pauses,
 * forwarded values and the notification. Fakes are built anew for each case, because queued
 * answers and recorded calls would otherwise leak into the next one. The later tests cover the
 * lifetime of the arguments and the pause used when the caller injects none.
 */
#include "src/upload/item_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_upload_services.h"

namespace pelmora_desktop::upload {
namespace {

using runtime::Task;
using testing::FakeUploadServices;
using testing::run_task;

// Records every pause and returns at once, so retry counts are checked without waiting.
struct RecordedPauses {
  // Guards the push made inside the callback; the test reads waits without it, which is sound only
  // after run_task has returned.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::duration> waits;

  // The returned callable keeps just a pointer to this object, so the object must outlive the task
  // that calls it.
  RetryPause pause() {
    return [this](std::chrono::steady_clock::duration d) -> Task<void> {
      {
        std::lock_guard lock(mutex);
        waits.push_back(d);
      }
      // Makes the lambda a coroutine, as its Task<void> return type needs; the lock is already
      // released by the inner scope.
      co_return;
    };
  }
};

// Puts n into every required field so a test can tell which presign answer was used: answer("4")
// gives "ext-4" and a share URL ending in "/4". The service's file name differs from the display
// name on purpose, so a result that took it over would fail the comparison.
PreSignedResponse answer(std::string n) {
  return {"ext-" + n,
          "service-name-" + n + ".txt",
          "https://share.pelmora.test/" + n,
          "https://direct.pelmora.test/" + n,
          "https://storage.pelmora.test/" + n,
          {},
          {},
          {}};
}

// Expected counts for one run, written in stage order: {4, 3, 0, 0} means four presigns with three
// pauses between them, then no transfer and no finalize.
struct Calls {
  std::size_t presign;
  std::size_t pauses;
  std::size_t transfers;
  std::size_t finalizes;
};

struct ItemCase {
  std::string name;
  // Answers are used up in order, and a list may hold more than the run should take. The give-up
  // case queues a success behind four rate limits, so a fifth presign would turn the expected
  // failure into a completed upload.
  std::vector<std::expected<PreSignedResponse, UploadError>> presign;
  // An empty list here or in finalize leaves the fake to its default, which is success: the
  // passing cases queue nothing for either stage.
  std::vector<std::expected<void, UploadError>> transfer;
  std::vector<std::expected<void, UploadError>> finalize;
  Calls calls;
  // A case sets either this or error, matching an outcome that is a success or a failure.
  std::optional<std::string> share_url;
  std::optional<UploadError> error;
  std::string notification;
};

TEST(UploadItemWithRetry, StagesRetriesAndTheOneNotification) {
  // Returns a bare std::unexpected, which converts to the expected type of whichever stage's list
  // it is placed in.
  const auto fail = [](UploadError e) { return std::unexpected(std::move(e)); };
  const auto rate = fail(UploadError::rate_limited());
  const auto ok = answer("1");
  const auto server =
      UploadError::server_error("presign request failed with status 503 Service Unavailable");
  const auto network = UploadError::network_error("failed to send presign request: reset");
  const auto s3 = UploadError::s3_upload_failed("upload failed with status 403 Forbidden");
  const auto unreadable =
      UploadError::file_read_error("failed to open /x: No such file or directory");
  const auto finalize =
      UploadError::finalize_failed("finalize request failed with status 500 Internal Server Error");
  // clang-format off
  const std::vector<ItemCase> cases = {
      {"success keeps the display name, not the service's", {ok}, {}, {}, {1, 0, 1, 1},
       "https://share.pelmora.test/1", {}, "completed 写真.jpg https://share.pelmora.test/1"},
      {"three rate limits then success", {rate, rate, rate, answer("4")}, {}, {}, {4, 3, 1, 1},
       "https://share.pelmora.test/4", {}, "completed 写真.jpg https://share.pelmora.test/4"},
      {"four rate limits give up", {rate, rate, rate, rate, ok}, {}, {}, {4, 3, 0, 0},
       {}, UploadError::rate_limited(), "failed 写真.jpg: レート制限に達しました"},
      {"unauthorized is not retried", {fail(UploadError::unauthorized())}, {}, {}, {1, 0, 0, 0},
       {}, UploadError::unauthorized(), "failed 写真.jpg: 認証エラー"},
      {"server error is not retried", {fail(server), ok}, {}, {}, {1, 0, 0, 0},
       {}, server, "failed 写真.jpg: " + server.message},
      {"a rate limit then another failure ends the retries", {rate, fail(network)}, {}, {},
       {2, 1, 0, 0}, {}, network, "failed 写真.jpg: " + network.message},
      {"transfer failure skips finalize", {ok}, {fail(s3)}, {}, {1, 0, 1, 0},
       {}, s3, "failed 写真.jpg: " + s3.message},
      {"unreadable file in the transfer", {ok}, {fail(unreadable)}, {}, {1, 0, 1, 0},
       {}, unreadable, "failed 写真.jpg: " + unreadable.message},
      {"finalize failure after the body went up", {ok}, {}, {fail(finalize)}, {1, 0, 1, 1},
       {}, finalize, "failed 写真.jpg: " + finalize.message},
  };
  // clang-format on

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUploadServices fakes;
    fakes.api->presign_answers.assign(c.presign.begin(), c.presign.end());
    fakes.s3->answers.assign(c.transfer.begin(), c.transfer.end());
    fakes.api->finalize_answers.assign(c.finalize.begin(), c.finalize.end());
    UploadSettings settings;
    settings.password = "pw";
    // Must not show up anywhere: the request and the result carry the display name passed as an
    // argument.
    settings.file_name = "ignored-here";
    RecordedPauses pauses;

    auto result = run_task([&]() -> Task<UploadFileResult> {
      co_return co_await upload_item_with_retry(fakes.bundle(), "tok", "/data/IMG_0001.jpg",
                                                "写真.jpg", settings, pauses.pause());
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (UploadFileResult{"写真.jpg", c.share_url, c.error}));
    // Compares the whole event list, so a second notification fails the case as surely as a
    // missing one.
    EXPECT_EQ(fakes.notifier->events(), std::vector<std::string>{c.notification});

    const auto presigns = fakes.api->presign_calls();
    ASSERT_EQ(presigns.size(), c.calls.presign);
    for (const auto& call : presigns) {
      EXPECT_EQ(call.token, "tok");
      EXPECT_EQ(call.request, build_presign_request("写真.jpg", settings));
    }
    // The pause is the same before each retry, with no growth: three retries must give {2s, 2s,
    // 2s}, and none an empty list.
    EXPECT_EQ(pauses.waits, std::vector<std::chrono::steady_clock::duration>(
                                c.calls.pauses, std::chrono::seconds(2)));

    // Transfer and finalize use the answer of the presign that succeeded.
    const auto& last = c.presign[c.calls.presign - 1];
    const auto transfers = fakes.s3->calls();
    ASSERT_EQ(transfers.size(), c.calls.transfers);
    // When presign failed, last holds an error and must not be dereferenced; a recorded transfer
    // shows that it holds a response. With four presigns, last is presign[3].
    if (!transfers.empty()) {
      EXPECT_EQ(transfers[0].path, "/data/IMG_0001.jpg");
      EXPECT_EQ(transfers[0].presigned_url, last->presigned_url);
    }
    const auto finalizes = fakes.api->finalize_calls();
    ASSERT_EQ(finalizes.size(), c.calls.finalizes);
    if (!finalizes.empty()) {
      EXPECT_EQ(finalizes[0].token, "tok");
      EXPECT_EQ(finalizes[0].external_id, last->external_id);
    }
  }
}

// The task owns copies of its inputs: everything the caller passed is gone before it runs.
TEST(UploadItemWithRetry, OwnsItsInputs) {
  FakeUploadServices fakes;
  auto result = run_task([&]() -> Task<UploadFileResult> {
    auto services = std::make_unique<UploadServices>(fakes.bundle());
    // Sixty-four characters exceed the usual small-string buffers, so the text sits on the heap
    // and a reference kept by the task would point at freed memory.
    auto token = std::make_unique<std::string>(64, 't');
    auto path = std::make_unique<std::filesystem::path>("/data/" + std::string(64, 'p') + ".bin");
    auto name = std::make_unique<std::string>(std::string(64, 'n') + ".bin");
    auto settings = std::make_unique<UploadSettings>();
    settings->password = std::string(64, 'w');
    auto task = upload_item_with_retry(*services, *token, *path, *name, *settings);
    services.reset();
    token.reset();
    path.reset();
    name.reset();
    settings.reset();
    co_return co_await std::move(task);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->name, std::string(64, 'n') + ".bin");
  ASSERT_EQ(fakes.api->presign_calls().size(), 1u);
  EXPECT_EQ(fakes.api->presign_calls()[0].token, std::string(64, 't'));
  EXPECT_EQ(fakes.api->presign_calls()[0].request.password, std::string(64, 'w'));
  ASSERT_EQ(fakes.s3->calls().size(), 1u);
  EXPECT_EQ(fakes.s3->calls()[0].path, "/data/" + std::string(64, 'p') + ".bin");
}

// Without an injected pause the runtime's own timer is used; one retry proves it suspends and
// resumes (no timing is asserted).
TEST(UploadItemWithRetry, RetriesOnTheRuntimeTimer) {
  FakeUploadServices fakes;
  // One rate limit followed by a success forces exactly one trip through the default pause.
  fakes.api->presign_answers = {std::unexpected(UploadError::rate_limited()), answer("2")};
  auto result = run_task([&]() -> Task<UploadFileResult> {
    // Made before the co_await: GCC 12 mishandles a braced temporary inside a co_await expression.
    auto task = upload_item_with_retry(fakes.bundle(), "tok", "/data/a.txt", "a.txt", {});
    co_return co_await std::move(task);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(fakes.api->presign_calls().size(), 2u);
}

}  // namespace
}  // namespace pelmora_desktop::upload
