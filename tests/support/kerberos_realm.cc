/*
 * Runs a disposable Kerberos KDC as a child process and keeps the files it needs in one temp
 * folder. start() checks the tools, writes both configuration files, creates the database and
 * launches the KDC, moving to another port when the chosen one is taken. environment() points the
 * tools at those files, so start(), addPrincipal() and kinit() work on this realm. addPrincipal()
 * needs the database that start() creates, and kinit() needs the keytab that addPrincipal()
 * leaves.
 */
#include "tests/support/kerberos_realm.h"

#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include "tests/support/free_port.h"

namespace test_support {
namespace {

// The tool from PATH, else from /usr/sbin (not in every PATH); empty when neither has it.
std::string tool(const std::string& name) {
  const std::string found = findProgram(name);
  return found.empty() ? findProgram("/usr/sbin/" + name) : found;
}

// Keeps a service principal's keytab directly in the folder: "HTTP/localhost" gives
// "HTTP_localhost", where the slash would name a subfolder. addPrincipal() and kinit() must both
// use it to agree on the path.
std::string fileName(std::string principal) {
  for (char& c : principal)
    if (c == '/') c = '_';
  return principal;
}

}  // namespace

KerberosRealm::KerberosRealm() : dir_(std::make_unique<TempDir>("tovrela-krb5")) {}

// Ends the KDC while dir_ still exists, because its database and log are in there.
KerberosRealm::~KerberosRealm() { stop(); }

std::string KerberosRealm::configPath() const { return dir_->file("krb5.conf"); }

std::map<std::string, std::optional<std::string>> KerberosRealm::environment() const {
  return {{"KRB5_CONFIG", configPath()}, {"KRB5_KDC_PROFILE", dir_->file("kdc.conf")}};
}

StartStatus KerberosRealm::start() {
  for (const char* name : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"}) {
    if (tool(name).empty())
      return StartStatus::ToolMissing(std::string(name) +
                                      " is not installed (krb5-kdc, krb5-admin-server, krb5-user)");
  }
  if (!dir_->valid()) return StartStatus::Failed("no temp folder");
  // Other accounts need search permission on the folder itself; without it the 0644 modes set on
  // single files would not let them in.
  chmod(dir_->path().c_str(), 0755);
  const std::string d = dir_->path();
  // The configuration names the KDC's port: written again for each port tried.
  const auto configure = [&] {
    const std::string port = std::to_string(port_);
    std::ostringstream client;
    // With udp_preference_limit at 1 the client tries TCP first for any request longer than one
    // byte.
    client << "[libdefaults]\n  default_realm = " << kRealm << "\n"
           << "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
           << "  dns_canonicalize_hostname = false\n  rdns = false\n  udp_preference_limit = 1\n"
           << "[realms]\n  " << kRealm << " = {\n    kdc = 127.0.0.1:" << port << "\n  }\n"
           << "[domain_realm]\n  localhost = " << kRealm << "\n";
    std::ostringstream kdc;
    kdc << "[kdcdefaults]\n  kdc_ports = " << port << "\n  kdc_tcp_ports = " << port << "\n"
        << "[realms]\n  " << kRealm << " = {\n    database_name = " << d << "/principal\n"
        << "    key_stash_file = " << d << "/stash\n    acl_file = " << d << "/kadm5.acl\n  }\n"
        << "[logging]\n  kdc = FILE:" << d << "/kdc.log\n";
    if (!dir_->writeFile("krb5.conf", client.str()) || !dir_->writeFile("kdc.conf", kdc.str())) return false;
    chmod(configPath().c_str(), 0644);
    return true;
  };
  port_ = pickFreePort();
  if (port_ == 0) return StartStatus::Failed("no free port");
  if (!configure()) return StartStatus::Failed("cannot write the realm's configuration");
  // -s stashes the master key in key_stash_file, from which krb5kdc reads it instead of prompting.
  // The database does not depend on the port, so it is created once, before the retries.
  const ToolResult created =
      runTool({tool("kdb5_util"), "create", "-s", "-r", kRealm, "-P", "tovrela-master"},
              environment(), std::chrono::seconds(60));
  if (!created.ok()) return StartStatus::Failed("kdb5_util create: " + created.output);
  constexpr auto kListenWait = std::chrono::seconds(30);
  for (int attempt = 1;; ++attempt) {
    ChildOptions options;
    // -n keeps krb5kdc from detaching, so the process held by kdc_ is the one that listens and the
    // one stop() ends.
    options.argv = {tool("krb5kdc"), "-n", "-r", kRealm, "-P", dir_->file("kdc.pid")};
    options.env = environment();
    options.log_path = dir_->file("kdc.stderr");
    std::string error;
    if (!kdc_.start(options, &error)) return StartStatus::Failed("krb5kdc: " + error);
    // Its own listener: another program may have taken the port since the pick.
    const Listening listening = waitForOwnListener(kdc_, port_, kListenWait);
    if (listening == Listening::kYes) break;
    kdc_.stop();
    // Only a taken port is worth another try, and the third launch is the last: attempts 1 and 2
    // go on to a new port, attempt 3 returns the failure.
    if (listening != Listening::kPortTaken || attempt >= 3) {
      return StartStatus::Failed("awaited the KDC listening on a free port, saw it " +
                                 describe(listening, port_, kListenWait) + ": " + logTail());
    }
    port_ = pickFreePort();
    if (port_ == 0) return StartStatus::Failed("no free port");
    if (!configure()) return StartStatus::Failed("cannot write the realm's configuration");
  }
  return StartStatus::Ok();
}

void KerberosRealm::stop() { kdc_.stop(); }

std::string KerberosRealm::addPrincipal(const std::string& name) {
  const std::string keytab = dir_->file(fileName(name) + ".keytab");
  const std::string admin = tool("kadmin.local");
  // The principal must exist before ktadd can export it. kadmin.local opens the database directly,
  // so neither query goes through the KDC.
  for (const std::string& query :
       {"addprinc -randkey " + name, "ktadd -k " + keytab + " " + name}) {
    const ToolResult r =
        runTool({admin, "-r", kRealm, "-q", query}, environment(), std::chrono::seconds(60));
    if (!r.ok()) return "";
  }
  chmod(keytab.c_str(), 0644);
  return keytab;
}

bool KerberosRealm::kinit(const std::string& name, const std::string& cache, std::string* error) {
  auto env = environment();
  env["KRB5CCNAME"] = "FILE:" + cache;
  // -k -t takes the key from the keytab, so there is no password prompt. A name without a realm
  // gets default_realm from the client configuration.
  const ToolResult r =
      runTool({tool("kinit"), "-k", "-t", dir_->file(fileName(name) + ".keytab"), name}, env,
              std::chrono::seconds(60));
  if (!r.ok() && error) *error = r.output;
  return r.ok();
}

std::string KerberosRealm::logTail() const {
  return fileTail(dir_->file("kdc.log"), 2000) + fileTail(dir_->file("kdc.stderr"), 2000);
}

}  // namespace test_support
