#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_NEGOTIATE_FIXTURE_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_NEGOTIATE_FIXTURE_H_

#include <memory>
#include <string>

#include "tests/support/kerberos_realm.h"
#include "tests/support/scoped_env.h"
#include "tests/support/squid_proxy.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace stack_test {

// A throwaway realm with the service principal HTTP/localhost and the user "alice", whose
// ticket sits in a cache that this process uses (KRB5CCNAME, KRB5_CONFIG set until
// destruction); optionally squid asking for Negotiate with the service's keytab. The proxy is
// to be addressed as "localhost", the host of its service principal.
class NegotiateSetup {
 public:
  // Root only: squid drops to its own account, which must reach the realm's files.
  test_support::StartStatus start();
  test_support::StartStatus startSquid(bool persistent);

  test_support::KerberosRealm& realm() { return realm_; }
  test_support::SquidProxy& squid() { return squid_; }
  const std::string& serviceKeytab() const { return service_keytab_; }

 private:
  test_support::KerberosRealm realm_;
  test_support::TempDir cache_dir_{"tovrela-ccache"};
  test_support::ScopedEnv env_;
  test_support::SquidProxy squid_;
  std::string service_keytab_;
};

}  // namespace stack_test

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_NEGOTIATE_FIXTURE_H_
