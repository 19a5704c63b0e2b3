/*
 * Derives from the stored kind and text the address to load and a form for logs.
 */
#include "src/host/web_view_url.h"

#include "config/local_origin.h"

namespace pelmora_desktop::host {

std::string WebViewUrl::resolved() const {
  if (kind_ == Kind::External) return text_;
  std::string url(app_context::local_app_origin);
  // "index.html" and "/index.html" resolve to the same address.
  if (!text_.starts_with('/')) url += '/';
  url += text_;
  return url;
}

std::string WebViewUrl::debug_form() const {
  std::string out = kind_ == Kind::App ? "App(\"" : "External(\"";
  for (char c : text_) {
    // The text a"b comes out as a\"b.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace pelmora_desktop::host
