#pragma once
// One command request from a page script and the way its answer goes back, independent of the
// channel that carried it. Requests are made and checked on the main thread; a responder may be
// answered from any thread, once.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/permissions.h"

namespace pelmora_desktop::host {

class App;

// The document a call came from: the generation of its window's document when the call arrived
// (AppCore::document), and the token that the document's bridge script stamps every call with.
struct PageDocument {
  std::uint64_t generation = 0;
  std::string token{};
};

// A success value, or the rejection value of the page's invoke promise (a JSON string for every
// text the host answers with). Objects keep the order in which their keys were set.
using PageAnswer = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

class PageResponder {
 public:
  // Runs on the thread that answers; the channel carries the answer to the page from there.
  using Sink = std::move_only_function<void(PageAnswer answer)>;

  PageResponder() = default;
  explicit PageResponder(Sink sink) : sink_(std::move(sink)) {}
  PageResponder(PageResponder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  PageResponder& operator=(PageResponder&& other) noexcept {
    sink_ = std::exchange(other.sink_, nullptr);
    return *this;
  }

  // Only the first answer reaches the page; a responder dropped unanswered answers nothing.
  void resolve(nlohmann::ordered_json value) { answer(PageAnswer(std::move(value))); }
  void reject(nlohmann::ordered_json error) { answer(std::unexpected(std::move(error))); }
  bool answered() const { return !sink_; }

 private:
  void answer(PageAnswer answer) {
    if (auto sink = std::exchange(sink_, nullptr)) sink(std::move(answer));
  }
  Sink sink_;
};

struct PageRequest {
  std::string command{};     // the command text exactly as the page sent it
  std::string page_url{};    // the calling web view's committed URL, read by the host
  std::string invoke_key{};  // the key the page sent with the request
  nlohmann::json arguments{};
  std::string window_label{};   // the window that holds the calling web view
  std::string webview_label{};  // the calling web view
  PageDocument document{};      // the calling document
  App* app = nullptr;           // the application that holds them
  PageResponder responder{};
};

// What a facility or the program's command handler is handed once the check has passed.
struct Invocation {
  std::string command{};  // for a facility the command name; for the program the full text
  nlohmann::json arguments{};
  std::string window_label{};
  std::string webview_label{};
  PageDocument document{};
  std::vector<app_context::PermissionGrant> grants{};  // the grants that matched the call, if any
  App* app = nullptr;
  PageResponder responder{};
};

// The program's command handler. Main thread. True when it took the invocation and answers it
// (now or from a task); false leaves the invocation, responder included, to the host.
using CommandHandler = std::function<bool(Invocation& invocation)>;

}  // namespace pelmora_desktop::host
