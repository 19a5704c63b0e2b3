#include "src/base/http/http_client.h"

#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "src/base/http/curl_library.h"
#include "src/base/http/detail/engine.h"
#include "src/base/http/detail/transfer.h"

namespace pelmora_desktop::http {

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(Limits limits) {
  // May wait for the loading begun at start-up; in practice long done by a client's creation.
  const CurlLoad& curl = wait_for_curl();
  if (!curl) {
    return std::unexpected(error(HttpError::Code::Setup, curl.error()));
  }
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    return std::unexpected(error(HttpError::Code::Setup, "could not create a wake-up descriptor"));
  }
  CURLM* multi = curl->multi_init();
  if (multi == nullptr) {
    ::close(wake_fd);
    return std::unexpected(error(HttpError::Code::Setup, "could not create a transfer queue"));
  }
  auto engine = std::make_shared<Engine>(multi, wake_fd, limits);
  try {
    engine->start();
  } catch (const std::system_error& e) {
    return std::unexpected(error(HttpError::Code::Setup,
                                 fmt::format("could not start the transfer thread: {}", e.what())));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

HttpClient::~HttpClient() {
  engine_->stop();
}

namespace {

// Not a coroutine on purpose: g++ 12 destroys a temporary made inside a co_await expression
// twice (a lambda with captures included), which dropped the engine's reference count.
runtime::Task<HttpResult> submit(std::shared_ptr<HttpClient::Engine> engine,
                                 std::unique_ptr<Transfer> transfer) {
  auto initiation = [engine](auto handler, std::unique_ptr<Transfer> transfer) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    transfer->completion = [handler = std::move(handler),
                            work = std::move(work)](HttpResult result) mutable {
      auto executor = work.get_executor();
      asio::post(executor,
                 [handler = std::move(handler), result = std::move(result),
                  work = std::move(work)]() mutable { std::move(handler)(std::move(result)); });
    };
    // Installed before submitting: once submitted, the transfer may finish at any moment.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<HttpClient::Engine>(engine),
                   id = transfer->id](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) {
          if (auto alive = weak.lock()) {
            alive->cancel(id);
          }
        }
      });
    }
    engine->submit(std::move(transfer));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      std::move(initiation), asio::use_awaitable, std::move(transfer));
}

}  // namespace

runtime::Task<HttpResult> HttpClient::send(Request request) {
  auto transfer = make_transfer(std::move(request), engine_->limits());
  if (!transfer) {
    co_return std::unexpected(std::move(transfer.error()));
  }
  (*transfer)->id = engine_->next_id();
  auto pending = submit(engine_, std::move(*transfer));
  auto result = co_await std::move(pending);
  if (!result && result.error().code == HttpError::Code::Cancelled) {
    // Like every cancelled operation of the runtime: the awaiting task ends here.
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return result;
}

}  // namespace pelmora_desktop::http
