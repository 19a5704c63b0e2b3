// Generates the embedded local page table from dist/: every file Brotli-compressed under the key
// "/" + its relative path, and for each HTML page the SHA-256 sources of its inline scripts,
// computed after the build-time steps (page script modules inlined, build settings filled in,
// classic scripts made strict). With --pages, each HTML page is also written there as served, so
// that the page tests run what the program serves.
//
// usage: pelmora_embed_assets --dist DIR --scripts DIR --out FILE [--pages DIR]
//                             [--setting NAME=VALUE]...

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string message;
};

struct Options {
  fs::path dist;
  fs::path scripts;
  fs::path out;
  fs::path pages;
  std::map<std::string, std::string> settings;
};

struct Entry {
  std::string key;
  std::vector<std::uint8_t> stored;
  std::vector<std::string> script_hashes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A page script module is plain top-level declarations: its `export` keywords are dropped so
// that it runs inside the page's one classic inline script. Its imports name sibling modules,
// which must already be inlined into the same script (their declarations are then in scope).
std::string module_as_inline_code(const fs::path& path, const std::set<std::string>& inlined) {
  std::string text = read_file(path);
  std::istringstream lines(text);
  std::string line;
  std::string out;
  static const std::regex export_decl(R"(^export (?=(async function|function|const|let|class)\b))");
  static const std::regex sibling_import(
      R"re(^import \{[A-Za-z0-9_$, ]*\} from "\./([A-Za-z0-9_.-]+\.mjs)";\s*$)re");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, sibling_import)) {
      if (!inlined.contains(m[1].str())) {
        throw Failure{path.string() + ": imports " + m[1].str() +
                      ", which the page must inline before it"};
      }
      continue;
    }
    if (line.starts_with("import")) {
      throw Failure{path.string() +
                    ": only one-line `import {...} from \"./x.mjs\";` can be inlined"};
    }
    if (line.starts_with("export ") && !std::regex_search(line, export_decl)) {
      throw Failure{path.string() + ": only `export function/const/let/class` can be inlined"};
    }
    out += std::regex_replace(line, export_decl, "", std::regex_constants::format_first_only);
    out += '\n';
  }
  return out;
}

// Replaces each line `// @inline NAME.mjs` by that module's code.
std::string inline_modules(const std::string& page, const fs::path& scripts_dir,
                           const std::string& key) {
  static const std::regex directive(R"(^([ \t]*)// @inline ([A-Za-z0-9_.-]+\.mjs)[ \t]*$)");
  std::set<std::string> inlined;
  std::string out;
  std::size_t start = 0;
  while (start < page.size()) {
    std::size_t end = page.find('\n', start);
    std::size_t stop = end == std::string::npos ? page.size() : end + 1;
    std::string line = page.substr(start, stop - start);
    std::string bare = line;
    if (!bare.empty() && bare.back() == '\n') bare.pop_back();
    std::smatch m;
    if (std::regex_match(bare, m, directive)) {
      fs::path module = scripts_dir / m[2].str();
      if (!fs::is_regular_file(module)) throw Failure{key + ": no page script " + module.string()};
      if (inlined.contains(m[2].str())) throw Failure{key + ": inlines " + m[2].str() + " twice"};
      out += module_as_inline_code(module, inlined);
      inlined.insert(m[2].str());
    } else {
      out += line;
    }
    start = stop;
  }
  return out;
}

std::string fill_settings(std::string page, const std::map<std::string, std::string>& settings,
                          const std::string& key) {
  for (const auto& [name, value] : settings) {
    std::string token = "@" + name + "@";
    for (std::size_t at = page.find(token); at != std::string::npos;
         at = page.find(token, at + value.size())) {
      page.replace(at, token.size(), value);
    }
  }
  static const std::regex left(R"(@PELMORA_[A-Z0-9_]+@)");
  std::smatch m;
  if (std::regex_search(page, m, left)) {
    throw Failure{key + ": build setting " + m.str() + " was not given to the generator"};
  }
  return page;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A script start tag found at `at` (its "<"), read as the browser reads it: attributes are
// separated by white space of any kind or by "/", and a quoted value may hold ">".
struct ScriptTag {
  std::size_t end = std::string::npos;  // the closing ">"
  std::map<std::string, std::string> attributes;
};

// Gives nothing when the name only begins with "script" ("<scripts>"). `folded` is lower case.
std::optional<ScriptTag> read_script_tag(std::string_view folded, std::size_t at,
                                         const std::string& key) {
  std::size_t pos = at + std::string_view("<script").size();
  if (pos < folded.size() && !is_space(folded[pos]) && folded[pos] != '/' && folded[pos] != '>') {
    return std::nullopt;
  }
  ScriptTag tag;
  for (;;) {
    while (pos < folded.size() && (is_space(folded[pos]) || folded[pos] == '/')) ++pos;
    if (pos >= folded.size()) throw Failure{key + ": unterminated <script> tag"};
    if (folded[pos] == '>') {
      tag.end = pos;
      return tag;
    }
    const std::size_t name_start = pos++;  // a leading "=" belongs to the name
    while (pos < folded.size() && !is_space(folded[pos]) && folded[pos] != '/' &&
           folded[pos] != '>' && folded[pos] != '=') {
      ++pos;
    }
    std::string name(folded.substr(name_start, pos - name_start));
    std::string value;
    while (pos < folded.size() && is_space(folded[pos])) ++pos;
    if (pos < folded.size() && folded[pos] == '=') {
      ++pos;
      while (pos < folded.size() && is_space(folded[pos])) ++pos;
      if (pos < folded.size() && (folded[pos] == '"' || folded[pos] == '\'')) {
        const std::size_t close = folded.find(folded[pos], pos + 1);
        if (close == std::string::npos) throw Failure{key + ": unterminated <script> tag"};
        value = folded.substr(pos + 1, close - pos - 1);
        pos = close + 1;
      } else {
        const std::size_t value_start = pos;
        while (pos < folded.size() && !is_space(folded[pos]) && folded[pos] != '>') ++pos;
        value = folded.substr(value_start, pos - value_start);
      }
    }
    tag.attributes.emplace(std::move(name), std::move(value));  // the first one counts
  }
}

// A classic script, as opposed to a module or a data block.
bool is_classic_script(const ScriptTag& tag) {
  const auto type = tag.attributes.find("type");
  if (type == tag.attributes.end()) return true;
  static const std::set<std::string, std::less<>> javascript = {"",
                                                                "text/javascript",
                                                                "application/javascript",
                                                                "application/x-javascript",
                                                                "text/ecmascript",
                                                                "application/ecmascript"};
  std::string_view value = type->second;
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return javascript.contains(value);
}

// Checks the page's scripts against what its content policy admits, makes each classic script
// strict (the page script modules are tested as modules, which are strict), and returns the
// digest of each script as served, in page order.
std::vector<std::string> finish_scripts(std::string& page, const std::string& key) {
  const std::string folded = lower(page);
  std::vector<std::string> hashes;
  std::string out;
  std::string markup;  // the page without its scripts
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const auto tag = read_script_tag(folded, at, key);
    if (!tag) {
      ++at;
      continue;
    }
    if (tag->attributes.contains("src")) {
      throw Failure{key + ": scripts must be inline (no src attribute)"};
    }
    const std::size_t close = folded.find("</script", tag->end);
    if (close == std::string::npos) throw Failure{key + ": <script> without </script>"};
    std::string_view folded_script(folded.data() + tag->end + 1, close - tag->end - 1);
    // Every response puts a fresh nonce in place of a placeholder: the script would no longer
    // match its digest, and the nonce would be readable to it.
    for (std::string_view placeholder : {"__pelmora_style_nonce__", "__pelmora_script_nonce__"}) {
      if (folded_script.find(placeholder) != std::string_view::npos) {
        throw Failure{key + ": a nonce placeholder inside a <script> would change it after " +
                      "it was hashed"};
      }
    }
    std::string script = page.substr(tag->end + 1, folded_script.size());
    if (is_classic_script(*tag)) script = "\"use strict\";" + script;
    hashes.push_back(sha256_source(script));
    out.append(page, copied, tag->end + 1 - copied);
    out += script;
    markup.append(folded, copied, at - copied);
    copied = close;
    at = close + 1;
  }
  out.append(page, copied);
  markup.append(folded, copied);
  // Outside scripts: the policy blocks style attributes, and a style element without the nonce
  // placeholder would never apply.
  static const std::regex style_attribute(R"(<[a-z][^>]*\sstyle\s*=)");
  if (std::regex_search(markup, style_attribute)) {
    throw Failure{key + ": style=\"...\" attributes are blocked by the page's policy; use classes"};
  }
  for (std::size_t s = markup.find("<style"); s != std::string::npos;
       s = markup.find("<style", s + 1)) {
    std::size_t end = markup.find('>', s);
    std::string_view tag(markup.data() + s, end == std::string::npos ? 0 : end - s);
    if (tag.find("nonce=\"__pelmora_style_nonce__\"") == std::string_view::npos) {
      throw Failure{key + ": every <style> element needs nonce=\"__PELMORA_STYLE_NONCE__\""};
    }
  }
  page = std::move(out);
  return hashes;
}

std::vector<std::uint8_t> compress(std::string_view data, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(
          BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
          data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data())) {
    throw Failure{"Brotli compression failed"};
  }
  out.resize(size);
  return out;
}

// A C++ string literal for a key: keys are paths, so escape anything outside plain ASCII.
std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string generate(const std::vector<Entry>& entries) {
  std::ostringstream out;
  out << "// Generated by pelmora_embed_assets from dist/. Do not edit.\n\n"
      << "#include \"config/asset_table.h\"\n\n"
      << "namespace pelmora_desktop::app_context {\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << "\nconstexpr std::uint8_t file_" << i << "[] = {";
    const auto& bytes = entries[i].stored;
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      out << (b % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[b]) << ',';
    }
    out << "\n};\n\n";
  }
  if (!entries.empty()) {
    out << "constexpr StoredFile stored[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      out << "    {" << cpp_string(entries[i].key) << ", file_" << i << "},\n";
    }
    out << "};\n\n";
  }
  std::size_t pages = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].script_hashes.empty()) continue;
    ++pages;
    out << "constexpr PolicyHash hashes_" << i << "[] = {\n";
    for (const auto& h : entries[i].script_hashes) {
      out << "    {PolicyHashKind::Script, " << cpp_string(h) << "},\n";
    }
    out << "};\n";
  }
  if (pages > 0) {
    out << "\nconstexpr PageHashes page_hashes[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].script_hashes.empty()) continue;
      out << "    {" << cpp_string(entries[i].key) << ", hashes_" << i << "},\n";
    }
    out << "};\n";
  }
  out << "\n}  // namespace\n\n"
      << "EmbeddedAssetTable embedded_asset_table() {\n"
      << "  return EmbeddedAssetTable(" << (entries.empty() ? "{}" : "stored") << ", {}, "
      << (pages > 0 ? "page_hashes" : "{}") << ");\n}\n\n"
      << "}  // namespace pelmora_desktop::app_context\n";
  return out.str();
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) throw Failure{"missing value after " + std::string(arg)};
    std::string value = argv[++i];
    if (arg == "--dist") {
      options.dist = value;
    } else if (arg == "--scripts") {
      options.scripts = value;
    } else if (arg == "--out") {
      options.out = value;
    } else if (arg == "--pages") {
      options.pages = value;
    } else if (arg == "--setting") {
      auto eq = value.find('=');
      if (eq == std::string::npos) throw Failure{"--setting wants NAME=VALUE"};
      std::string name = value.substr(0, eq);
      std::string setting = value.substr(eq + 1);
      // Values land inside quoted script strings: keep them to URL characters.
      static const std::regex safe(R"([A-Za-z0-9.:/_-]*)");
      if (!std::regex_match(setting, safe)) {
        throw Failure{"setting " + name + " holds characters that cannot go into a page"};
      }
      options.settings[name] = setting;
    } else {
      throw Failure{"unknown option " + std::string(arg)};
    }
  }
  if (options.dist.empty() || options.out.empty()) throw Failure{"--dist and --out are required"};
  return options;
}

void write_if_changed(const fs::path& path, const std::string& text) {
  if (fs::exists(path) && read_file(path) == text) return;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw Failure{"cannot write " + path.string()};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (sodium_init() < 0) throw Failure{"libsodium failed to initialise"};
    Options options = parse_options(argc, argv);
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> pages;  // key, page as served
    for (const auto& item : fs::recursive_directory_iterator(options.dist)) {
      if (!item.is_regular_file()) continue;
      Entry entry;
      entry.key = "/" + item.path().lexically_relative(options.dist).generic_string();
      std::string data = read_file(item.path());
      bool text = false;
      if (ends_with(entry.key, ".html")) {
        data = inline_modules(data, options.scripts, entry.key);
        data = fill_settings(std::move(data), options.settings, entry.key);
        entry.script_hashes = finish_scripts(data, entry.key);
        if (!options.pages.empty()) pages.emplace_back(entry.key, data);
        text = true;
      } else if (ends_with(entry.key, ".js") || ends_with(entry.key, ".css") ||
                 ends_with(entry.key, ".svg") || ends_with(entry.key, ".json")) {
        text = true;
      }
      entry.stored = compress(data, text);
      entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Only once every page passed: a refused build leaves no pages to test.
    for (const auto& [key, page] : pages) write_if_changed(options.pages / key.substr(1), page);
    write_if_changed(options.out, generate(entries));
    return 0;
  } catch (const Failure& failure) {
    std::fprintf(stderr, "pelmora_embed_assets: %s\n", failure.message.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pelmora_embed_assets: %s\n", error.what());
  }
  return 1;
}
