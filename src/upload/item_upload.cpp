/*
 * Takes one item through presign, transfer and finalize in that order, each stage using the answer
 * of the presign. Only a rate-limited presign is tried again; another failure ends the run through
 * fail_item.
 */
#include "src/upload/item_upload.h"

#include <expected>
#include <optional>
#include <utility>

namespace pelmora_desktop::upload {

namespace {

// Notifies before moving, since the message needs `error` and `name` intact.
UploadFileResult fail_item(UploadNotifier& notifier, std::string name, UploadError error) {
  notifier.upload_failed(name, upload_error_message(error));
  return {std::move(name), std::nullopt, std::move(error)};
}

}  // namespace

// Parameters are taken by value so that the coroutine owns them across its suspensions.
runtime::Task<UploadFileResult> upload_item_with_retry(UploadServices services, std::string token,
                                                       LocalFile item, std::string item_name,
                                                       UploadSettings settings, RetryPause pause) {
  const PresignRequest request = build_presign_request(item_name, settings);

  std::uint32_t retries = 0;
  std::optional<PreSignedResponse> answer;
  while (!answer) {
    auto presigned = co_await services.upload_api->presign(token, request);
    if (presigned) {
      answer = std::move(*presigned);
      break;
    }
    // With a limit of 3, retries 0, 1 and 2 lead to a pause; the fourth rate-limited answer is
    // final.
    if (presigned.error().kind != UploadError::Kind::RateLimited || retries >= kMaxPresignRetries) {
      co_return fail_item(*services.notifier, std::move(item_name), std::move(presigned.error()));
    }
    ++retries;
    // A fixed pause: the service asks for patience, not for a back-off curve.
    if (pause) {
      co_await pause(kPresignRetryDelay);
    } else {
      co_await runtime::sleep_for(kPresignRetryDelay);
    }
  }

  if (auto sent = co_await services.s3_uploader->upload(answer->presigned_url, item); !sent) {
    co_return fail_item(*services.notifier, std::move(item_name), std::move(sent.error()));
  }
  // Reached only after a successful transfer.
  if (auto finalized = co_await services.upload_api->finalize(token, answer->external_id);
      !finalized) {
    co_return fail_item(*services.notifier, std::move(item_name), std::move(finalized.error()));
  }

  // The notifier goes first because the next statement moves both strings out.
  services.notifier->upload_completed(item_name, answer->share_url);
  co_return UploadFileResult{std::move(item_name), std::move(answer->share_url), std::nullopt};
}

}  // namespace pelmora_desktop::upload
