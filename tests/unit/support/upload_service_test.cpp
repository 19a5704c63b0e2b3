// The upload service stand-in's computed replies: which request a responder gets, and that what it
// computed is what the client receives.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "tests/support/upload_service/upload_service.h"

namespace pelmora_desktop::test_support {
namespace {

// The tag becomes the body, so the body a client receives tells which responder answered.
CannedReply echo(std::string tag) {
  return reply(200, std::move(tag));
}

TEST(UploadServiceStandInTest, AResponderAnswersFromTheWholeRequestWithItsHeaders) {
  auto service = UploadServiceStandIn::start();
  ASSERT_NE(service, nullptr);
  // The prefix "/upload/" is matched against the path, while request.target, used in the reply,
  // still carries the query "?x=1".
  service->respond("POST", "/upload/", [](const RecordedRequest& request) {
    CannedReply answer = reply(201, "got " + request.body + " for " + request.target);
    // The client sends "X-Tag" and the lookup asks for "x-tag", so the case of header names must
    // not matter. The result is dereferenced unchecked, so a request without this header may not
    // reach this responder.
    answer.headers = {{"X-Seen", *request.header("x-tag")}};
    return answer;
  });
  httplib::Client client(service->base_url());
  auto result = client.Post("/upload/v1?x=1", {{"X-Tag", "t1"}}, "body", "text/plain");
  // The result is false when no response came at all, so it has to be checked before it is
  // dereferenced.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, "got body for /upload/v1?x=1");
  EXPECT_EQ(result->get_header_value("X-Seen"), "t1");
  ASSERT_EQ(service->requests().size(), 1u);
  EXPECT_EQ(service->requests()[0].body, "body");
}

TEST(UploadServiceStandInTest, CannedRepliesComeFirstThenTheLongestPrefixOfThePath) {
  auto service = UploadServiceStandIn::start();
  ASSERT_NE(service, nullptr);
  service->respond("GET", "/o/", [](const RecordedRequest&) { return echo("objects"); });
  // "/o/special" also begins with "/o/"; the longer prefix must win although the shorter one was
  // registered first.
  service->respond("GET", "/o/special", [](const RecordedRequest&) { return echo("special"); });
  service->respond("PUT", "/o/", [](const RecordedRequest&) { return echo("put"); });
  service->respond("OPTIONS", "/", [](const RecordedRequest&) { return echo("preflight"); });
  // The "/o/" responder matches this path too and would give 200 "objects", so the 202 in the
  // table shows that the canned reply is tried first.
  service->answer("GET", "/o/canned", reply(202, "canned"));

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/o/1?signature=abc", 200, "objects"},
      {"GET", "/o/special?x=/o/", 200, "special"},
      {"GET", "/o/canned", 202, "canned"},
      {"GET", "/x/o/1", 404, ""},      // a prefix of the path, not anywhere in it
      {"GET", "/other?/o/", 404, ""},  // the query is not part of the path
      {"DELETE", "/o/1", 404, ""},     // another method
      {"OPTIONS", "/files", 200, "preflight"},
  };
  httplib::Client client(service->base_url());
  for (const auto& c : cases) {
    // Built by hand because the method comes from the table; send() takes whatever method the
    // request names.
    httplib::Request request;
    request.method = c.method;
    request.path = c.target;
    auto result = client.send(request);
    ASSERT_TRUE(result) << c.method << " " << c.target;
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.target;
    // For a 404 only the status counts; the body of such a reply is left open.
    if (c.status != 404) {
      EXPECT_EQ(result->body, c.body) << c.method << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace pelmora_desktop::test_support
