// Prints the token extraction script as the shell dispatches it, for the script's own tests.

#include <cstdio>

#include "src/token/token_source.h"

int main() {
  using namespace pelmora_desktop::token;
  const std::string script =
      token_extraction_script(token_cookie_name, error_cookie_name, sdk_storage_prefix);
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}
