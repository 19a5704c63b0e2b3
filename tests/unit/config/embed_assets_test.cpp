// The page table generator (tools/embed_assets.cpp), run as the build runs it on small dist
// folders: what it inlines and fills in before hashing, and the pages it refuses.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/digest.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

using ::pelmora_desktop::testing::sha256_source;

// A temporary folder with the dist and scripts folders the generator reads. Its results, out.cpp,
// pages and errors.txt, go beside those two, so output is never taken for input. A test writes its
// files first, then calls run, then reads the results.
struct Sandbox {
  ::pelmora_desktop::testing::TempFolder folder{"pelmora-embed"};
  // Members are initialised in the order they are declared, so folder has to stay above root,
  // which takes its path.
  fs::path root = folder.path();
  Sandbox() {
    // Only the input folders are made here. The refusal test checks that pages does not exist, so
    // creating it in advance would make that test fail.
    fs::create_directories(root / "dist");
    fs::create_directories(root / "scripts");
  }
  void write(const fs::path& relative, std::string_view text) const {
    folder.write(relative, text);
  }
  std::string read(const fs::path& relative) const {
    return ::pelmora_desktop::testing::read_file(root / relative);
  }
  // Runs the generator; returns its exit status, with its messages in `errors`.
  int run(std::string& errors, std::string_view setting = "PELMORA_WEB_ORIGIN=https://w.test") {
    // Single quotes keep the shell from acting on spaces, double quotes and parentheses, which the
    // last refusal case has in its setting. A value passed here must not contain a single quote
    // itself, as that would end the quoting.
    std::string command = std::string(PELMORA_EMBED_ASSETS) + " --dist '" +
                          (root / "dist").string() + "' --scripts '" + (root / "scripts").string() +
                          "' --out '" + (root / "out.cpp").string() + "' --pages '" +
                          (root / "pages").string() + "' --setting '" + std::string(setting) +
                          "' 2> '" + (root / "errors.txt").string() + "'";
    // How the exit status is encoded in this number depends on the platform, so callers should
    // only tell zero from non-zero.
    int status = std::system(command.c_str());
    // The shell creates errors.txt when it sets up the redirection, so the file is there even
    // after a run without messages.
    errors = read("errors.txt");
    return status;
  }
};

// Carries the nonce placeholder the generator asks for, so a refusal case that starts with this
// element is refused for something other than its style element.
constexpr std::string_view style = "<style nonce=\"__PELMORA_STYLE_NONCE__\">p{}</style>";

TEST(EmbedAssets, HashesThePageScriptAfterInliningAndFillingIn) {
  Sandbox box;
  box.write("scripts/util.mjs", "export const twice = (x) => 2 * x;\n");
  box.write(
      "scripts/boot.mjs",
      "import { twice } from \"./util.mjs\";\nexport function boot(o) {\n  return twice(o);\n}\n");
  // util.mjs is inlined before boot.mjs, which imports from it. In the other order the generator
  // refuses the page, as a case further down shows.
  box.write("dist/index.html", std::string(style) +
                                   "<script>\n// @inline util.mjs\n// @inline boot.mjs\n"
                                   "boot(\"@PELMORA_WEB_ORIGIN@\");\n</script>");
  box.write("dist/sub/icon.png", "\x89PNG");
  std::string errors;
  ASSERT_EQ(box.run(errors), 0) << errors;
  // The strict directive is in front, the import line and the export words are gone, and the
  // setting is filled in. Browsers hash the script exactly as received, so the digest must be that
  // of this final text, down to the last line feed.
  const std::string served_script =
      "\"use strict\";\nconst twice = (x) => 2 * x;\nfunction boot(o) {\n  return twice(o);\n}\n"
      "boot(\"https://w.test\");\n";
  const std::string generated = box.read("out.cpp");
  EXPECT_THAT(generated, ::testing::HasSubstr(sha256_source(served_script)));
  EXPECT_THAT(generated, ::testing::HasSubstr("{\"/index.html\", file_"));
  EXPECT_THAT(generated, ::testing::HasSubstr("{\"/sub/icon.png\", file_"));
  // The page the tests of page scripts run is the one whose digest was taken; pages only.
  EXPECT_EQ(box.read("pages/index.html"),
            std::string(style) + "<script>" + served_script + "</script>");
  // The only file in dist/sub is a picture, so no such folder may appear among the pages.
  EXPECT_FALSE(fs::exists(box.root / "pages/sub"));
}

// The page script modules are tested as modules, which run in strict mode; the classic script
// that carries them must too. Modules and data blocks are left as they are.
TEST(EmbedAssets, MakesEachClassicScriptStrict) {
  Sandbox box;
  // data-src is not src, so the first script still counts as inline. The second is a classic
  // script in spite of its capitals and the spaces round its type. A statement put in front of the
  // last one would make its JSON invalid.
  box.write("dist/index.html",
            std::string(style) +
                "<script data-src=\"/a.js\">a()</script><SCRIPT Type=\" TEXT/JavaScript \">b()"
                "</SCRIPT><script type=\"module\">c()</script>"
                "<script type=\"application/json\">{\"d\": 1}</script>");
  std::string errors;
  ASSERT_EQ(box.run(errors), 0) << errors;
  const std::string generated = box.read("out.cpp");
  // Digests cover the whole text, so a strict directive wrongly added to the module or the JSON
  // would change its digest and fail the check.
  for (const char* served : {"\"use strict\";a()", "\"use strict\";b()", "c()", "{\"d\": 1}"}) {
    EXPECT_THAT(generated, ::testing::HasSubstr(sha256_source(served))) << served;
  }
}

// Many cases only move src about, because HTML allows tabs, line breaks, form feeds and slashes
// between attributes, ignores the case of names and lets a quoted value contain ">". A plain
// search for " src=" would miss some of these. Even src without a value counts, since a browser
// then ignores the inline text.
TEST(EmbedAssets, RefusesPagesThePolicyWouldBreak) {
  struct Case {
    std::string_view name;
    std::string page;
    // Only a part of the expected message, enough to show that the page was refused for the reason
    // the case is about.
    std::string_view message;
    std::string_view setting = "PELMORA_WEB_ORIGIN=https://w.test";
  } cases[] = {
      {"style attribute", std::string(style) + "<p style=\"color:red\">x</p><script></script>",
       "style=\"...\" attributes"},
      {"style element without the nonce", "<style>p{}</style><script></script>", "<style>"},
      {"script from a file", std::string(style) + "<script src=\"/a.js\"></script>", "inline"},
      {"script from a file, src after a line break",
       std::string(style) + "<script\nsrc=\"/a.js\"></script>", "inline"},
      {"script from a file, src after a tab", std::string(style) + "<script\tsrc=/a.js></script>",
       "inline"},
      {"script from a file, src after a form feed",
       std::string(style) + "<script\fsrc='/a.js'></script>", "inline"},
      {"script from a file, src after a slash",
       std::string(style) + "<script/src=\"/a.js\"></script>", "inline"},
      {"script from a file, src on the next line after another attribute",
       std::string(style) + "<script type=\"text/javascript\"\r\n  src=\"/a.js\"></script>",
       "inline"},
      {"script from a file, src after a quoted \">\"",
       std::string(style) + "<script data-x=\">\" src=\"/a.js\"></script>", "inline"},
      {"script from a file, upper case", std::string(style) + "<SCRIPT SRC=\"/a.js\"></SCRIPT>",
       "inline"},
      {"script from a file, src without a value", std::string(style) + "<script src></script>",
       "inline"},
      {"script nonce placeholder inside a script",
       std::string(style) + "<script>const n = \"__PELMORA_SCRIPT_NONCE__\";</script>",
       "nonce placeholder"},
      {"style nonce placeholder inside a script",
       std::string(style) + "<script>\"__PELMORA_STYLE_NONCE__\"</script>", "nonce placeholder"},
      {"nonce placeholder brought in by a module",
       std::string(style) + "<script>\n// @inline nonce.mjs\n</script>", "nonce placeholder"},
      {"setting not given", std::string(style) + "<script>\"@PELMORA_OTHER@\"</script>",
       "@PELMORA_OTHER@"},
      {"module missing", std::string(style) + "<script>\n// @inline nope.mjs\n</script>",
       "nope.mjs"},
      {"import of a module not inlined before",
       std::string(style) + "<script>\n// @inline boot.mjs\n// @inline util.mjs\n</script>",
       "util.mjs"},
      {"default export", std::string(style) + "<script>\n// @inline default.mjs\n</script>",
       "export"},
      {"setting that cannot go into a page", std::string(style) + "<script></script>",
       "PELMORA_WEB_ORIGIN", "PELMORA_WEB_ORIGIN=https://w.test\"+alert(1)+\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    // All four modules are written for every case. When boot.mjs is inlined first, util.mjs does
    // exist, so the refusal there is about order and not about a missing file.
    box.write("scripts/util.mjs", "export const twice = (x) => 2 * x;\n");
    box.write("scripts/boot.mjs", "import { twice } from \"./util.mjs\";\n");
    box.write("scripts/default.mjs", "export default 1;\n");
    // The page of that case has no placeholder in its own script, so the check must look at the
    // text after inlining.
    box.write("scripts/nonce.mjs", "export const nonce = \"__PELMORA_STYLE_NONCE__\";\n");
    // This page would be accepted on its own. It stands beside the refused one to show that a
    // single bad page stops the whole run.
    box.write("dist/good.html", std::string(style) + "<script>ok()</script>");
    box.write("dist/page.html", c.page);
    std::string errors;
    EXPECT_NE(box.run(errors, c.setting), 0);
    EXPECT_THAT(errors, ::testing::HasSubstr(std::string(c.message)));
    // A refused run must leave neither the table nor any page behind, not even for good.html, so a
    // build cannot go on with half a result.
    EXPECT_FALSE(fs::exists(box.root / "out.cpp"));
    EXPECT_FALSE(fs::exists(box.root / "pages"));
  }
}

}  // namespace
