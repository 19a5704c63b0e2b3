/*
 * Drives the libcurl callbacks on_read and on_header by hand on a Transfer, with no network
 * involved. For uploads, a scripted body_source feeds on_read through read_all, and the sizes
 * returned, the bytes sent and source_error are compared. For responses, header lines go to
 * on_header one at a time and fill transfer.response. Where the callback stopped the transfer,
 * outcome() must then turn libcurl's error code into either a response or an HttpError.
 */
#include "src/base/http/detail/transfer.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmora_desktop::http {
namespace {

// Calls the read callback with a buffer of `room` bytes until the body ends or the transfer is
// aborted, as libcurl would; yields what each call returned and the bytes that went out.
struct Reads {
  std::vector<std::size_t> returned;
  std::string sent;
};

// The cap of 20 calls ends the loop even if the callback never reports an end; the longest case
// below needs four.
Reads read_all(Transfer& transfer, std::size_t room) {
  Reads reads;
  std::string buffer(room, '\0');
  for (int call = 0; call < 20; ++call) {
    auto n = on_read(buffer.data(), 1, buffer.size(), &transfer);
    reads.returned.push_back(n);
    // The abort value is a marker far larger than the buffer, not a byte count, so it must be
    // caught before the append below would read that many bytes.
    if (n == 0 || n == CURL_READFUNC_ABORT) {
      break;
    }
    reads.sent.append(buffer.data(), n);
  }
  return reads;
}

TEST(HttpTransferRead, FillsLibcurlsBufferUpToThePromisedLengthAndAbortsOnABrokenSource) {
  constexpr auto abort = std::size_t{CURL_READFUNC_ABORT};
  struct Case {
    std::string name;
    std::uint64_t body_length;
    std::size_t piece;      // the most the source gives at a call
    std::size_t available;  // bytes the source has before it ends
    bool overruns;          // the source claims one byte more than its buffer held
    std::size_t fail_call;  // the call of the source that fails; 0: none
    std::vector<std::size_t> returned;
    std::size_t sent;
    std::optional<std::string> error;
  };
  // With 3 bytes at most from each source call, on_read has to ask at least four times to fill a
  // buffer of 10, and 25 bytes go out as 10, 10, 5 and then 0. In the early end, the 2 bytes
  // gathered after the first 10 are not sent: 10 went out, while the error counts all 12 the
  // source gave.
  const Case cases[] = {
      {"small pieces fill each buffer", 25, 3, 25, false, 0, {10, 10, 5, 0}, 25, std::nullopt},
      {"a source with more than the length", 12, 64, 100, false, 0, {10, 2, 0}, 12, std::nullopt},
      {"an empty body", 0, 64, 100, false, 0, {0}, 0, std::nullopt},
      {"a source that ends early",
       25,
       64,
       12,
       false,
       0,
       {10, abort},
       10,
       "body ended after 12 of 25 bytes"},
      {"a source that writes past its buffer",
       25,
       64,
       100,
       true,
       0,
       {abort},
       0,
       "body source wrote past its buffer"},
      {"a source that fails", 25, 10, 100, false, 2, {10, abort}, 10, "disk went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer;
    transfer.body_length = c.body_length;
    transfer.body_source =
        [&c, given = std::size_t{0}, calls = std::size_t{0}](
            std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
      // The count is raised before the comparison, so the first call is 1 and a fail_call of 0
      // never matches.
      if (++calls == c.fail_call) {
        return std::unexpected(std::string("disk went away"));
      }
      // given grows only by n, which is capped by what is left, so the unsigned subtraction cannot
      // wrap below zero.
      auto n = std::min({buffer.size(), c.piece, c.available - given});
      for (std::size_t i = 0; i < n; ++i) {
        // The letter follows from the offset in the whole body, so the check after the reads
        // notices bytes lost, repeated or out of order across calls.
        buffer[i] = static_cast<char>('a' + (given + i) % 26);
      }
      given += n;
      // The overrun is only claimed: the loop above stays inside the span, and just the returned
      // count is one too high.
      return c.overruns ? buffer.size() + 1 : n;
    };
    auto reads = read_all(transfer, 10);
    EXPECT_EQ(reads.returned, c.returned);
    ASSERT_EQ(reads.sent.size(), c.sent);
    for (std::size_t i = 0; i < reads.sent.size(); ++i) {
      ASSERT_EQ(reads.sent[i], static_cast<char>('a' + i % 26)) << "at byte " << i;
    }
    EXPECT_EQ(transfer.source_error, c.error);
  }
}

TEST(HttpTransferHeaders, ReadsTheHeaderBlockAndDecidesWhetherTheBodyIsWaitedFor) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    ResponseBody response_body;
    int status;
    std::string reason;
    Headers headers;
    // Whether the header callback ended the transfer, and what the transfer then yields: the
    // response (no failure) or a failure that keeps the status.
    bool stopped;
    std::optional<HttpError::Code> failure;
  };
  const Case cases[] = {
      {"no reason phrase, blanks around a value",
       {"HTTP/1.1 200\r\n", "X-Thing:  a b \t\r\n", "Content-Length: 0\r\n", "\r\n"},
       ResponseBody::Keep,
       200,
       "",
       Headers{{"X-Thing", "a b"}, {"Content-Length", "0"}},
       false,
       std::nullopt},
      {"a body not read ends the transfer at the headers",
       {"HTTP/2 404 \r\n", "content-type: text/plain\r\n", "\r\n"},
       ResponseBody::KeepIfOk,
       404,
       "",
       Headers{{"content-type", "text/plain"}},
       true,
       std::nullopt},
      {"a 204 not read is left to libcurl to end",
       {"HTTP/1.1 204 No Content\r\n", "\r\n"},
       ResponseBody::Skip,
       204,
       "No Content",
       Headers{},
       false,
       std::nullopt},
      {"an announced length past the limit, any case of the name",
       {"HTTP/1.1 200 OK\r\n", "content-LENGTH: 2048\r\n", "\r\n"},
       ResponseBody::Keep,
       200,
       "OK",
       Headers{{"content-LENGTH", "2048"}},
       true,
       HttpError::Code::BodyTooLarge},
      {"a malformed length is no length",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 2048x\r\n", "\r\n"},
       ResponseBody::Keep,
       200,
       "OK",
       Headers{{"Content-Length", "2048x"}},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer;
    transfer.response_body = c.response_body;
    // Only the 2048 case exceeds this limit. The value 2048x would exceed it too if its leading
    // digits were taken as a length.
    transfer.body_limit = 1024;
    bool stopped = false;
    for (auto line : c.lines) {
      auto taken = on_header(line.data(), 1, line.size(), &transfer);
      // libcurl takes any count other than the full size as an error; the callback is held to
      // exactly two answers, the whole line or 0.
      ASSERT_TRUE(taken == line.size() || taken == 0) << taken;
      stopped = stopped || taken == 0;
    }
    EXPECT_EQ(transfer.response.status, c.status);
    EXPECT_EQ(transfer.response.reason, c.reason);
    EXPECT_EQ(transfer.response.headers, c.headers);
    ASSERT_EQ(stopped, c.stopped);
    if (!stopped) {
      continue;
    }
    // libcurl reports a transfer its header callback stopped as a write error.
    auto result = transfer.outcome(CURLE_WRITE_ERROR);
    // The same curl error has two meanings here: a 404 under KeepIfOk was stopped on purpose and
    // yields a response, while 2048 announced bytes against a limit of 1024 yield BodyTooLarge.
    if (c.failure) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, *c.failure);
      EXPECT_EQ(result.error().status, c.status);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->status, c.status);
    }
  }
}

}  // namespace
}  // namespace pelmora_desktop::http
