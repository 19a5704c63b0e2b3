#pragma once
// The start address of a web view: a local page of the embedded table, or a remote URL.
// Plain value: any thread.

#include <string>

namespace pelmora_desktop::host {

class WebViewUrl {
 public:
  enum class Kind { App, External };

  // A path of the local page table, e.g. "index.html".
  static WebViewUrl app(std::string path) { return WebViewUrl(Kind::App, std::move(path)); }
  static WebViewUrl external(std::string url) { return WebViewUrl(Kind::External, std::move(url)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The address the web view loads: the local origin joined with the path, or the URL as given.
  std::string resolved() const;
  // Debug form: App("index.html") or External("https://…"); quotes and backslashes escaped.
  std::string debug_form() const;

  bool operator==(const WebViewUrl&) const = default;

 private:
  WebViewUrl(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace pelmora_desktop::host
