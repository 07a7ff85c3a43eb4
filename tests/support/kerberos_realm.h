#ifndef TOVRELA_TESTS_SUPPORT_KERBEROS_REALM_H_
#define TOVRELA_TESTS_SUPPORT_KERBEROS_REALM_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/start_status.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// A throwaway MIT Kerberos realm: its database, configuration and keytabs in a private folder
// (open to other users, so that daemons which drop to their own account can read them) and a
// KDC on 127.0.0.1 with an ephemeral port. Host names are taken as written (no DNS). Owned by
// one test thread.
class KerberosRealm {
 public:
  static constexpr char kRealm[] = "TOVRELA.TEST";

  KerberosRealm();
  ~KerberosRealm();
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  // Makes the database and starts the KDC; the tools missing give ToolMissing.
  StartStatus start();
  void stop();

  // Adds a principal with a random key ("alice", "HTTP/localhost") and writes its key to a
  // keytab of its own, whose path is returned (empty on failure).
  std::string addPrincipal(const std::string& name);
  // Gets a ticket for `name` from its keytab into the cache file at path `cache` (for
  // KRB5CCNAME as "FILE:<path>"); false with the tool's output in `error`.
  bool kinit(const std::string& name, const std::string& cache, std::string* error);

  // The client configuration file; put it into KRB5_CONFIG.
  std::string configPath() const;
  // KRB5_CONFIG (and the KDC profile) for child processes.
  std::map<std::string, std::optional<std::string>> environment() const;
  const std::string& folder() const { return dir_->path(); }
  uint16_t kdcPort() const { return port_; }
  std::string logTail() const;

 private:
  std::unique_ptr<TempDir> dir_;
  ChildProcess kdc_;
  uint16_t port_ = 0;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_KERBEROS_REALM_H_
