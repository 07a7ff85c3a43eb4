/*
 * Sets up Kerberos for proxy tests: it starts a realm, adds a service and a user principal, gets
 * the user a ticket and points this process at it through the environment. Each step needs the one
 * before, so the first failure ends start with its reason. startSquid hands on the keytab that
 * start stored and must therefore come after it.
 */
#include "tests/src/webrtc_changes/negotiate_fixture.h"

#include <unistd.h>

namespace stack_test {

test_support::StartStatus NegotiateSetup::start() {
  if (geteuid() != 0)
    return test_support::StartStatus::ToolMissing("the Kerberos proxy fixture runs as root only");
  test_support::StartStatus status = realm_.start();
  if (!status.ok()) return status;
  service_keytab_ = realm_.addPrincipal("HTTP/localhost");
  if (service_keytab_.empty() || realm_.addPrincipal("alice").empty())
    return test_support::StartStatus::Failed("kadmin.local failed: " + realm_.logTail());
  const std::string cache = cache_dir_.file("alice.cc");
  std::string error;
  if (!realm_.kinit("alice", cache, &error))
    return test_support::StartStatus::Failed("kinit alice: " + error + realm_.logTail());
  // Set only after kinit succeeded, so a failed start leaves both variables alone.
  env_.set("KRB5_CONFIG", realm_.configPath());
  env_.set("KRB5CCNAME", "FILE:" + cache);
  return test_support::StartStatus::Ok();
}

test_support::StartStatus NegotiateSetup::startSquid(bool persistent) {
  test_support::SquidProxy::Options options;
  options.scheme = test_support::SquidProxy::Scheme::kNegotiate;
  options.persistent = persistent;
  options.keytab = service_keytab_;
  options.env = realm_.environment();
  return squid_.start(options);
}

}  // namespace stack_test
