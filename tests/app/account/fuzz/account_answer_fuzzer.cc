// Fuzz entry point of the account client's answer readers: an HTTP answer of the account service
// (the first two bytes are its status, the rest its body) read as a request's result, then as a
// sign-in answer and as a device list.
//
// Checked besides the sanitizers: a result without an error has a JSON object; a session made
// from an answer carries only token texts; a device list names each device once.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "app/account/account_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  tvl::HttpResponse response;
  response.status = (data[0] << 8 | data[1]) % 600;
  response.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  const tvl::AccountAnswer answer = tvl::readAccountAnswer(response, true);
  if (answer.error.empty() != (response.status >= 200 && response.status <= 299 && answer.body.isObject())) abort();

  const tvl::Json session = tvl::sessionFromAnswer(answer.body, 1700000000.0);
  if (!session.isNull()) {
    if (!tvl::isTokenText(session.get("access_token")) || !tvl::isTokenText(session.get("refresh_token")) ||
        !tvl::isTokenText(session.get("signaling").get("api_key"))) {
      abort();
    }
  }
  const tvl::Json devices = tvl::buildDeviceList(answer.body);
  if (!devices.isNull()) {
    std::set<std::string> ids;
    for (const tvl::Json& device : devices.items()) {
      if (!ids.insert(device.get("id").asString()).second) abort();
    }
  }
  return 0;
}
