/*
 * Compares what status_text gives for a table of integer codes with the whole expected text: the
 * number, a space, then either a phrase or the fixed marker.
 */
#include "src/base/http/status_phrase.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::http {
namespace {

TEST(StatusPhrase, ShowsTheCodeAndItsRegistryPhraseOrTheUnknownMarker) {
  struct Case {
    int status;
    std::string_view text;
  };
  // Codes with no phrase sit right beside codes that have one, such as 104 after 103 and 209 after
  // 208, so a lookup that falls back to a neighbour fails here. 600 lies past the 1xx to 5xx
  // classes and must still give the marker.
  const Case cases[] = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {104, "104 <unknown status code>"},
      {200, "200 OK"},
      {201, "201 Created"},
      {203, "203 Non Authoritative Information"},
      {208, "208 Already Reported"},
      {209, "209 <unknown status code>"},
      {226, "226 IM Used"},
      {299, "299 <unknown status code>"},
      {305, "305 Use Proxy"},
      {306, "306 <unknown status code>"},
      {308, "308 Permanent Redirect"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {419, "419 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Entity"},
      {426, "426 Upgrade Required"},
      {427, "427 <unknown status code>"},
      {429, "429 Too Many Requests"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {499, "499 <unknown status code>"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {508, "508 Loop Detected"},
      {509, "509 <unknown status code>"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {600, "600 <unknown status code>"},
  };
  // A mismatch does not end the loop; the streamed code tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.status), c.text) << c.status;
  }
}

}  // namespace
}  // namespace pelmora_desktop::http
