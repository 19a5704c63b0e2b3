#pragma once
// The token hand-over's TokenHost over the application host: window "main" and its web view. Any
// thread; the web view answers its cookie reads on the runtime, so await them from runtime tasks
// only.

#include <memory>

#include "src/host/app.h"
#include "src/token/token_host.h"

namespace pelmora_desktop {

class AppTokenHost final : public token::TokenHost {
 public:
  // The application object lives until the process ends.
  explicit AppTokenHost(host::App& app) : app_(app) {}

  std::shared_ptr<token::TokenWindow> main_window() override;

 private:
  host::App& app_;
};

}  // namespace pelmora_desktop
