/*
 * Runs squid in the foreground with a configuration written for one authentication scheme. start()
 * checks for the programs, writes the user file and the Basic helper once, then picks a port,
 * writes squid.conf and waits until this very process listens there. The realm is shared by the
 * user file and the configuration. When another program got the port first, the loop goes round
 * again with a new one.
 */
#include "tests/support/squid_proxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <openssl/evp.h>

#include "tests/support/free_port.h"

namespace test_support {
namespace {

constexpr char kProgram[] = "/usr/sbin/squid";
constexpr char kRealm[] = "tovrela";

// Gives two lowercase hex digits a byte, high half first: 0x3f becomes "3f".
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    const unsigned char b = digest[i];
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace

StartStatus SquidProxy::start(const Options& options) {
  if (access(kProgram, X_OK) != 0) return StartStatus::ToolMissing("squid is not installed");
  const char* negotiateHelper = "/usr/lib/squid/negotiate_kerberos_auth";
  if (options.scheme == Scheme::kNegotiate && access(negotiateHelper, X_OK) != 0)
    return StartStatus::ToolMissing("squid's negotiate_kerberos_auth is not installed");
  if (!dir_.valid()) return StartStatus::Failed("no temp folder");
  // The folder is made with mode 0700, in which squid's own account could not create its pid file
  // and logs.
  chmod(dir_.path().c_str(), 0777);
  std::string names;
  {
    std::ofstream passwd(dir_.file("users"));
    for (const std::string& u : options.users) {
      // A line is user:realm:hash, the hash being MD5 over "user:realm:password". With the empty
      // password the hashed text ends in a colon: "ann:tovrela:" for the user ann.
      passwd << u << ":" << kRealm << ":" << md5Hex(u + ":" + kRealm + ":") << "\n";
      names += " " + u;
    }
  }
  chmod(dir_.file("users").c_str(), 0644);
  // basic_ncsa_auth refuses every empty password; this helper knows the users and wants
  // exactly that (squid itself refuses an empty password before asking it).
  {
    std::ofstream helper(dir_.file("basic_auth.sh"));
    // Squid keeps the helper running and expects one answer for each line it sends, hence the
    // loop. The spaces around the list and around $user make only whole names match: with ann and
    // bob known, "an" gets ERR.
    helper << "#!/bin/sh\nwhile read -r user pass; do\n"
           << "  case \" " << names << " \" in *\" $user \"*) "
           << "if [ -z \"$pass\" ]; then echo OK; else echo ERR; fi ;;\n"
           << "  *) echo ERR ;; esac\ndone\n";
  }
  chmod(dir_.file("basic_auth.sh").c_str(), 0755);
  constexpr auto kListenWait = std::chrono::seconds(60);
  for (int attempt = 1;; ++attempt) {
    port_ = pickFreePort();
    if (port_ == 0) return StartStatus::Failed("no free port");
    {
      // Written anew on each attempt because the port is part of it; the inner block closes the
      // file before squid reads it.
      std::ofstream conf(dir_.file("squid.conf"));
      conf << "http_port 127.0.0.1:" << port_ << "\n"
           << "pid_filename " << dir_.file("squid.pid") << "\n"
           << "cache_log " << dir_.file("cache.log") << "\n"
           << "access_log none\ncache deny all\nshutdown_lifetime 0 seconds\n"
           << "coredump_dir " << dir_.path() << "\n";
      switch (options.scheme) {
        case Scheme::kBasic:
          conf << "auth_param basic program " << dir_.file("basic_auth.sh")
               << "\nauth_param basic realm " << kRealm << "\n";
          break;
        case Scheme::kDigest:
          // With -c the helper takes the file's third field as the ready hash, not as a plain
          // password. The hash covers the realm, so the realm named here has to be the one used in
          // the user file.
          conf << "auth_param digest program /usr/lib/squid/digest_file_auth -c "
               << dir_.file("users") << "\nauth_param digest realm " << kRealm << "\n";
          break;
        case Scheme::kNegotiate:
          // Any service principal of the keytab; no replay cache (it would need a folder of
          // squid's account).
          conf << "auth_param negotiate program " << negotiateHelper
               << " -s GSS_C_NO_NAME -t none -k " << options.keytab << "\n"
               << "auth_param negotiate children 2\n";
          break;
      }
      if (!options.persistent) conf << "client_persistent_connections off\n";
      // Squid applies the first http_access rule that matches, so the allow has to stand before
      // the deny. REQUIRED accepts any user who authenticates.
      conf << "acl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all\n";
    }
    ChildOptions child;
    // -N keeps squid from going into the background, so process_ stays the process that listens
    // and that stop() ends.
    child.argv = {kProgram, "-N", "-f", dir_.file("squid.conf")};
    child.env = options.env;
    child.log_path = dir_.file("stderr.log");
    std::string error;
    if (!process_.start(child, &error)) return StartStatus::Failed(error);
    // Its own listener: another program may have taken the port since the pick.
    const Listening listening = waitForOwnListener(process_, port_, kListenWait);
    if (listening == Listening::kYes) break;
    process_.stop();
    // Only a taken port is worth another try, and only after attempts 1 and 2; the third failure
    // is returned, as is any other outcome at once.
    if (listening == Listening::kPortTaken && attempt < 3) continue;
    return StartStatus::Failed("awaited squid listening on a free port, saw it " +
                               describe(listening, port_, kListenWait) + ": " + logTail());
  }
  return StartStatus::Ok();
}

std::string SquidProxy::logTail() const {
  return fileTail(dir_.file("cache.log"), 2000) + fileTail(dir_.file("stderr.log"), 1000);
}

}  // namespace test_support
