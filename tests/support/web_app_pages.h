#pragma once
// Stand-in pages of the service's web application, served by a stand-in web domain: the
// application's "#app" element with an imitated Vue application and sign-in SDK, and the SDK's
// token answers. Any thread; the routes run on the stand-in server's threads.

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/standin/standin.h"

namespace pelmora_desktop::testing {

// The web application's page: an "#app" element, an empty local storage, then `setup` (which
// mounts the imitated application and fills the storage), then the "#ready" mark the test waits
// for. The SDK imitation asks the stand-in over the network, as the real one refreshes its token.
inline std::string web_app_page(std::string_view setup) {
  return fmt::format(R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Pelmora</title></head>
<body><div id="app"></div>
<script>
localStorage.clear();
function mount(globals) {{
  document.querySelector('#app').__vue_app__ = {{ config: {{ globalProperties: globals }} }};
}}
function sdkAnsweredBy(path) {{
  return {{
    getAccessTokenSilently: function () {{
      return fetch(path).then(function (r) {{ return r.json(); }}).then(function (answer) {{
        if (answer.reject) {{
          var e = new Error(answer.reject.message || '');
          if (answer.reject.error) e.error = answer.reject.error;
          throw e;
        }}
        return answer.access_token;
      }});
    }}
  }};
}}
var sdkKey = '@@auth0spajs@@::client-4f2a::https://api.pelmora.test::openid profile email';
{}
location.hash = 'ready';
</script></body></html>)html",
                     setup);
}

// One stand-in web domain: every page by path, and the SDK's token answers by name under
// "/oauth/". An answer takes 300 ms, as a refresh over the network would, so the extraction's
// first reads find no bridge cookie yet.
struct WebAppPages {
  std::map<std::string, std::string> pages;        // path -> setup script of web_app_page
  std::map<std::string, std::string> sdk_answers;  // name -> JSON body

  test_support::standin::StandinServer::Routes routes() const {
    return [pages = pages, answers = sdk_answers](httplib::Server& server) {
      server.Get("/blank", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>blank</title>", "text/html");
      });
      server.Get(R"(/oauth/([a-z_]+))",
                 [answers](const httplib::Request& req, httplib::Response& res) {
                   auto it = answers.find(req.matches[1].str());
                   if (it == answers.end()) {
                     res.status = 404;
                     return;
                   }
                   std::this_thread::sleep_for(std::chrono::milliseconds(300));
                   res.set_content(it->second, "application/json");
                 });
      server.Get(R"(/app/([a-z0-9_-]+))",
                 [pages](const httplib::Request& req, httplib::Response& res) {
                   auto it = pages.find(req.path);
                   if (it == pages.end()) {
                     res.status = 404;
                     return;
                   }
                   res.set_content(web_app_page(it->second), "text/html");
                 });
    };
  }
};

}  // namespace pelmora_desktop::testing
