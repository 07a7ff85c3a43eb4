// Another instance of the program for the session-sharing test: run under an ordinary account, it
// signs in ("signin") or reports the stored session ("show") as "refresh=<token>".
#include <stdio.h>

#include <string>

#include "app/account/account_client.h"
#include "app/account/ui_dispatch.h"
#include "app/ui/window/ui_loop.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  tvl::UiLoop loop;
  tvl::initUiDispatch(&loop);
  int code = 1;
  {
    tvl::AccountClient client(argv[1], {}, "0123456789abcdef0123456789abcdef", nullptr);
    if (std::string(argv[2]) == "signin") {
      client.signInWithPassword("ann@example.com", "pw-123456", [&](const tvl::Json&, const std::string& error, int) {
        if (!error.empty()) fprintf(stderr, "sign-in failed: %s\n", error.c_str());
        loop.quit(error.empty() ? 0 : 1);
      });
      code = loop.run();
    } else {
      code = 0;
    }
    printf("refresh=%s\n", client.session.get("refresh_token").asString().c_str());
  }
  tvl::initUiDispatch(nullptr);
  return code;
}
