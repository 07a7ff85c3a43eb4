// The client of the account service: REST requests with JSON bodies under an https origin, each
// on a worker thread of its own with its result handed back to the UI thread; the signed-in
// session, sealed in the user's registry store and shared with the host instance that runs as
// root for the console user; the service's operations and Google sign-in.
//
// Every member is called on the UI thread and every callback runs there. A result whose request
// started before the last cancelSignIn() is dropped: the shared generation counter decides.
#ifndef APP_ACCOUNT_ACCOUNT_CLIENT_H_
#define APP_ACCOUNT_ACCOUNT_CLIENT_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/https_request.h"
#include "app/account/request_workers.h"
#include "app/core/json.h"

namespace tvl {

// (body, error text for the user, HTTP status). The body is null when the text is not empty;
// status 0 means no response.
using AccountCallback = std::function<void(const Json&, const std::string&, int)>;

struct OAuthClientConfig {
  std::string clientId;      // empty: Google sign-in is not configured
  std::string clientSecret;  // may be empty; sent only in the token request
  std::string authUri;       // authorization endpoint; empty: Google's
  std::string tokenUri;      // token endpoint; empty: Google's
};

// The machine's platform as sign-in and device registration name it; the device list shows it
// on the device's card.
inline constexpr char kDevicePlatform[] = "Linux";

// Writes "[account] " + message to the debugger output.
void logAccount(std::string_view message);

// The user text of a service error code; empty for an unknown code.
const std::string& accountErrorText(const std::string& code);

// What a finished request hands its callback: the parsed body (null when empty or not JSON) and
// the error text for the user, empty on success (a 2xx status with a JSON object). `accountService`
// picks the wording of a TLS failure: the account service's or Google's.
struct AccountAnswer {
  Json body;
  std::string error;
};
AccountAnswer readAccountAnswer(const HttpResponse& response, bool accountService);

class AccountClient {
 public:
  // Runs `task` after `delayMs` on some thread (the refresh re-check); tests replace it.
  using DelayRunner = std::function<void(uint32_t delayMs, std::function<void()> task)>;

  AccountClient(std::string baseUrl, OAuthClientConfig oauthClient, std::string deviceId,
                std::function<std::string()> deviceNameProvider);
  ~AccountClient();
  AccountClient(const AccountClient&) = delete;
  AccountClient& operator=(const AccountClient&) = delete;

  // Core.
  void request(const std::string& path, const std::string& method, const Json& body, AccountCallback callback,
               bool retry);
  void startRequest(const std::string& method, const std::string& url, std::vector<std::string> headerLines,
                    std::string body, HttpRequestOptions options, bool accountService, AccountCallback callback);
  bool isSignedIn() const;
  void cancelSignIn();
  void finishSignIn(const Json& body, const std::string& error, int status);

  // Session.
  bool reloadStoredSession();
  void refreshSession(AccountCallback callback);
  void signOutLocally();
  void expireSession();

  // Operations.
  void fetchAccount(AccountCallback callback);
  void fetchDevices(AccountCallback callback);
  void registerDevice(const Json& body, AccountCallback callback);
  void sendHeartbeat(const Json& body, AccountCallback callback);
  void requestEmailCode(const std::string& email, AccountCallback callback);
  void requestPasswordReset(const std::string& email, AccountCallback callback);
  void verifyPasswordReset(const std::string& email, const std::string& code, AccountCallback callback);
  void resetPassword(const std::string& password, const std::string& resetToken, AccountCallback callback);
  void setPassword(const std::string& password, AccountCallback callback);
  void signInWithEmailCode(const std::string& email, const std::string& code, AccountCallback callback);
  void signInWithPassword(const std::string& email, const std::string& password, AccountCallback callback);
  void signOut();
  void completeSignIn(const Json& answer, const std::string& error, int status);

  // Google sign-in (google_sign_in.cc).
  void signInWithGoogle(AccountCallback callback, std::function<void()> onBrowserReturned);

  std::function<void()> onSessionChanged;
  std::string baseUrl;
  OAuthClientConfig oauthClient;
  std::string deviceId;
  std::function<std::string()> deviceNameProvider;
  Json session;
  bool signInBusy = false;
  std::shared_ptr<std::atomic<uint32_t>> generation;
  // The request threads; the destructor aborts their exchanges and waits for them.
  RequestWorkers workers{"account client"};
  AccountCallback signInCallback;
  std::vector<AccountCallback> refreshWaiters;
  int32_t passwordRevision = 0;

  // Seams: the wall clock in seconds since 1970 (fractional) and the delay of the refresh re-check.
  std::function<double()> wallClock;
  // The monotonic clock of the Google callback wait.
  std::function<std::chrono::steady_clock::time_point()> monotonicClock;
  DelayRunner delayRunner;

 private:
  void handleUnauthorized(const std::string& path, const std::string& method, const Json& body, bool retry,
                          const std::string& sentToken, const AccountCallback& callback, const Json& answer,
                          const std::string& error, int status);
  void onRefreshAnswer(const std::string& sentRefreshToken, const Json& answer, std::string error, int status);
  void recheckRejectedRefresh(uint32_t snapshot, const std::string& sentRefreshToken,
                              std::vector<AccountCallback> waiters, const std::string& error);
  void notifySessionChanged();
  void sendSignIn(const std::string& path, Json body, AccountCallback callback, bool retry);
};

// Session storage and answers (account_session.cc).
Json loadStoredSession();
bool saveSession(const Json& session);
void writeSignedOutMarker(uint32_t value);
Json sessionFromAnswer(const Json& answer, double now);
bool adoptSignInAnswer(AccountClient& client, const Json& answer, std::string* error);
void applyAccountAnswer(AccountClient& client, const Json& answer, const AccountCallback& callback,
                        const std::string& error, int status);
bool isTokenText(const Json& value);

// Device records of a device-list answer; null when it has no "devices" array.
Json buildDeviceList(const Json& answer);

}  // namespace tvl

#endif  // APP_ACCOUNT_ACCOUNT_CLIENT_H_
