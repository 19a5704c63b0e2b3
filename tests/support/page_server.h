#pragma once
// A small plain-http server of test pages on a loopback address other than 127.0.0.1, which the
// program counts as a local page, and a download route for it. Routes run on the server's own
// threads.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

namespace pelmora_desktop::testing {

class PageServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Listening when the constructor returns.
  explicit PageServer(const Routes& routes, std::string host = "127.0.0.2")
      : host_(std::move(host)) {
    routes(server_);
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) {
      ADD_FAILURE() << "no port on " << host_;
      return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~PageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url(std::string_view path = "/") const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Answers GET `path` with `content` as an attachment named after the path's last part, which a
// web view takes as a download.
inline void serve_download(httplib::Server& server, const std::string& path, std::string content) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  server.Get(path,
             [name, content = std::move(content)](const httplib::Request&, httplib::Response& res) {
               res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
               res.set_content(content, "application/octet-stream");
             });
}

}  // namespace pelmora_desktop::testing
