#ifndef STREAMING_INTERNAL_CONFIG_H_
#define STREAMING_INTERNAL_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace halvo {

// Reader of the library's internal configuration file: a JSON object of sections, each an object
// of keys; comments are allowed. Nothing is cached: every lookup reads and parses the whole file
// again, so edits are seen at once, and readers on hot paths keep their own copy of a value.
//
// The file is "TovrelaSDK/halvo_sdk_internal.json" under ProgramData, else under RoamingAppData
// (the first that opens, searched once), unless setPath() names another one.
//
// Every method may be called from any thread; each lookup holds the mutex for its whole run.
class InternalConfig {
 public:
  // The process-wide reader, created on first use and never destroyed.
  static InternalConfig& instance();

  // Library code uses instance(); separate readers exist for tests.
  InternalConfig();
  InternalConfig(const InternalConfig&) = delete;
  InternalConfig& operator=(const InternalConfig&) = delete;

  // A value of another JSON type than the lookup accepts counts as absent.
  std::optional<bool> getBool(const std::string& section, const std::string& key);
  // A JSON integer gives its low 32 bits; a JSON string is read as a decimal number (leading blanks
  // and a sign allowed, stops at the first non-digit). Floating-point numbers, strings without a
  // number and numbers outside the 32-bit range are absent.
  std::optional<int32_t> getInt(const std::string& section, const std::string& key);
  std::optional<std::string> getString(const std::string& section, const std::string& key);

  // [section].key when it is a non-empty string, else whatever [server].key gives.
  std::optional<std::string> getServerString(const std::string& section, const std::string& key);
  std::string getNodeType(const std::string& section);
  std::string getDomain(const std::string& section);
  // Signing key of computeNginxAuth(); empty means streams are not signed.
  std::string getServerKey(const std::string& section);
  // Lifetime of a signed URL in seconds: a decimal JSON string, else 172800.
  int getExpireSeconds(const std::string& section);
  // [section].http_port, [server].http_port, then the port after the first ':' of the host; 0 when
  // none is found.
  int getHttpPort(const std::string& section);
  // [proxy].addr without trailing slashes; empty when unset.
  std::string getProxyAddress();
  // The [log] switch: absent for a missing or empty section, else its "enabled" or "persist"
  // boolean, else true.
  std::optional<bool> getLogSettings();
  // "microphone", "desktop" or "mixed" from the names in [audio].sources; absent when they name
  // no input.
  std::optional<std::string> getAudioSources();

  // Reads `path` from now on; an empty path returns to the default folders, searched again at the
  // next lookup.
  void setPath(const std::string& path);

 private:
  struct Document;

  // Mutex held.
  Document load();

  std::mutex mutex_;
  std::atomic<bool> openFailed_{false};
  std::string path_;               // guarded by mutex_; empty: no file
  bool locationResolved_ = false;  // guarded by mutex_
};

// Folder of the module file that holds the library (the executable when linked in statically);
// empty when it cannot be found.
std::string sdkModuleDirectory();

// Signs a stream name for nginx-style URL authentication: expiry = now + expireSeconds (negative
// counts as 0) in Unix seconds, token = lower-case hex MD5 of streamName + expiry + key. Returns
// false, outputs untouched, when the stream name or the key is empty.
bool computeNginxAuth(const std::string& streamName, const std::string& key, int expireSeconds,
                      std::string* expiry, std::string* token);
// The same at a given Unix time in seconds.
bool computeNginxAuthAt(int64_t nowSeconds, const std::string& streamName, const std::string& key,
                        int expireSeconds, std::string* expiry, std::string* token);

}  // namespace halvo

#endif  // STREAMING_INTERNAL_CONFIG_H_
