#ifndef TOVRELA_TESTS_SUPPORT_SQUID_PROXY_H_
#define TOVRELA_TESTS_SUPPORT_SQUID_PROXY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// Debian's squid on 127.0.0.1 with an ephemeral port, asking for proxy authentication with one
// scheme, its configuration and logs in a private folder (open to squid's own account, to which
// it drops when started as root). Owned by one test thread.
class SquidProxy {
 public:
  enum class Scheme { kBasic, kDigest, kNegotiate };

  struct Options {
    Scheme scheme = Scheme::kDigest;
    // Basic and Digest: the users it knows, all with empty passwords.
    std::vector<std::string> users;
    // false: squid closes the client connection after each reply, a 407 included.
    bool persistent = true;
    // Negotiate: the keytab of the proxy's service principal (readable by squid's account) and
    // the Kerberos environment (KRB5_CONFIG) its helper runs with.
    std::string keytab;
    std::map<std::string, std::optional<std::string>> env;
  };

  SquidProxy() = default;
  ~SquidProxy() { stop(); }
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  StartStatus start(const Options& options);
  void stop() { process_.stop(); }

  uint16_t port() const { return port_; }
  std::string logTail() const;

 private:
  TempDir dir_{"tovrela-squid"};
  ChildProcess process_;
  uint16_t port_ = 0;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_SQUID_PROXY_H_
