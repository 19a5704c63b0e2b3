// The quoted form of a text in a log line.
#include "src/base/text/quote.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::base {
namespace {

TEST(QuoteForDiagnostic, EscapesWhatWouldNotShowAsItself) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"report.pdf", R"("report.pdf")"},
      {"報告書", R"("報告書")"},
      {"say \"hi\"\\\n", R"("say \"hi\"\\\n")"},
      {std::string("\t\r\0\x1b", 4), R"("\t\r\0\u{1b}")"},
      {"e\u0301\u200b\u2028\uFEFF", R"("e\u{301}\u{200b}\u{2028}\u{feff}")"},
      // Ill-formed bytes show as U+FFFD, once per maximal invalid subpart.
      {"a\xE2\x82z", "\"a\xEF\xBF\xBDz\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xFF\"", "\"\xEF\xBF\xBD\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_diagnostic(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelmora_desktop::base
