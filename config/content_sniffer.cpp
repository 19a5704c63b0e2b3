/*
 * Names the MIME type that a buffer's first bytes announce. sniff_content_type tries RIFF
 * containers, then the signature table, then the HTML starts and last the XML declaration, and the
 * first match ends the search. The table compares at fixed offsets, whereas the HTML and XML tests
 * skip leading white space. The returned views refer to string literals, so they outlive the
 * buffer.
 */
#include "config/content_sniffer.h"

#include <array>
#include <cstdint>

namespace pelmora_desktop::app_context {
namespace {

struct Signature {
  std::string_view type;
  std::size_t offset;
  // The table's literals need the sv suffix so that zero bytes count: "\x00\x00\x01\x00"sv has
  // length 4, while a view made from the plain literal would be empty and match every buffer.
  std::string_view bytes;
};

using namespace std::string_view_literals;

// Checked in order; the first match wins.
constexpr std::array signatures{
    Signature{"image/png", 0, "\x89PNG\r\n\x1a\n"sv},
    Signature{"image/jpeg", 0, "\xFF\xD8\xFF"sv},
    Signature{"image/gif", 0, "GIF87a"sv},
    Signature{"image/gif", 0, "GIF89a"sv},
    Signature{"image/x-icon", 0, "\x00\x00\x01\x00"sv},
    Signature{"image/avif", 4, "ftypavif"sv},
    Signature{"audio/mpeg", 0, "ID3"sv},
    Signature{"audio/ogg", 0, "OggS"sv},
    Signature{"audio/flac", 0, "fLaC"sv},
    Signature{"audio/midi", 0, "MThd"sv},
    Signature{"video/webm", 0, "\x1A\x45\xDF\xA3"sv},
    Signature{"video/mp4", 4, "ftyp"sv},
    Signature{"font/woff", 0, "wOFF"sv},
    Signature{"font/woff2", 0, "wOF2"sv},
    Signature{"font/otf", 0, "OTTO"sv},
    Signature{"font/ttf", 0, "\x00\x01\x00\x00\x00"sv},
    Signature{"application/pdf", 0, "%PDF-"sv},
    Signature{"application/rtf", 0, "{\\rtf"sv},
    Signature{"application/zip", 0, "PK\x03\x04"sv},
    Signature{"application/gzip", 0, "\x1F\x8B\x08"sv},
    Signature{"application/x-7z-compressed", 0, "7z\xBC\xAF\x27\x1C"sv},
    Signature{"application/vnd.rar", 0, "Rar!\x1A\x07"sv},
    Signature{"application/x-bzip2", 0, "BZh"sv},
    Signature{"application/x-xz", 0,
              "\xFD"
              "7zXZ\x00"sv},
    Signature{"application/wasm", 0,
              "\x00"
              "asm"sv},
    Signature{"application/x-executable", 0,
              "\x7F"
              "ELF"sv},
    Signature{"application/x-msdownload", 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv},
    Signature{"text/x-shellscript", 0, "#!"sv},
};

// The WHATWG MIME Sniffing HTML patterns: after leading white space, one of these (ASCII case
// ignored) followed by a space or ">".
constexpr std::array html_starts{
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only `text` is folded, so `prefix` must already be in upper case, as the html_starts entries
// are.
bool starts_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (upper(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool is_html(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\f' ||
                              bytes[i] == '\r' || bytes[i] == ' ')) {
    ++i;
  }
  std::string_view rest = bytes.substr(i);
  for (std::string_view start : html_starts) {
    // A byte must follow the matched start: "<a>" passes, "<article>" fails because "r" follows
    // "<A", and a buffer that ends right after "<html" fails too.
    if (starts_ignoring_case(rest, start) && rest.size() > start.size() &&
        (rest[start.size()] == ' ' || rest[start.size()] == '>')) {
      return true;
    }
  }
  return false;
}

bool is_xml(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\f' ||
                              bytes[i] == '\r' || bytes[i] == ' ')) {
    ++i;
  }
  return bytes.substr(i).starts_with("<?xml");
}

}  // namespace

std::optional<std::string_view> sniff_content_type(std::string_view bytes) {
  // The form type fills bytes 8 to 11, hence the minimum of 12. Other RIFF forms go on to the
  // table.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF")) {
    std::string_view form = bytes.substr(8, 4);
    if (form == "WEBP") return "image/webp";
    if (form == "WAVE") return "audio/wav";
    if (form == "AVI ") return "video/x-msvideo";
  }
  // Table order decides between overlapping entries: "ftypavif" stands before "ftyp", both at
  // offset 4, or AVIF images would be reported as video/mp4.
  for (const Signature& s : signatures) {
    // The size test must come first, since substr throws when the offset lies beyond the end, as
    // offset 4 does for a 3-byte buffer.
    if (bytes.size() >= s.offset + s.bytes.size() &&
        bytes.substr(s.offset, s.bytes.size()) == s.bytes) {
      return s.type;
    }
  }
  if (is_html(bytes)) return "text/html";
  if (is_xml(bytes)) return "text/xml";
  return std::nullopt;
}

}  // namespace pelmora_desktop::app_context
