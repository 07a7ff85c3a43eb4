// The signed-in session: answers turned into sessions, the sealed copy in the user's registry
// store with the "SignedOut" marker, the token refresh and how two instances of the program that
// share one stored session (the user's own and the host running as root for the console user)
// adopt each other's renewals.
#include <errno.h>

#include <cmath>
#include <memory>
#include <utility>

#include "app/account/account_client.h"
#include "app/account/ui_dispatch.h"
#include "app/core/app_settings.h"
#include "platform/registry_store.h"
#include "platform/sealing.h"

namespace tvl {
namespace {

constexpr const char* kAccountKey = "SOFTWARE\\Tovrela\\Account";
constexpr const char* kSealDescription = "Tovrela account session";
constexpr size_t kMaxStoredSession = 16384;
constexpr size_t kMaxTokenBytes = 16383;
constexpr double kMaxExpiresIn = 2592000;
constexpr uint32_t kRecheckDelayMs = 3000;

// The store and seal key of the session's user: this account's own, or the console user's when
// the process runs as root. Null when that user cannot be found or the store cannot be opened.
struct SessionHive {
  std::unique_ptr<platform::RegistryStore> store;
  std::string configFolder;  // empty: this account's own

  platform::SealKey sealKey() const {
    return configFolder.empty() ? platform::SealKey(platform::SealScope::kUser)
                                : platform::SealKey::userAt(configFolder);
  }
};

std::unique_ptr<SessionHive> openSessionHive() {
  AppSettingsLocation location;
  if (!appSettingsKeyPath(&location)) return nullptr;
  auto hive = std::make_unique<SessionHive>();
  hive->configFolder = location.userConfigFolder;
  const int rc = hive->configFolder.empty()
                     ? platform::RegistryStore::open(platform::RegistryScope::kUser, &hive->store)
                     : platform::RegistryStore::openUser(hive->configFolder, &hive->store);
  if (rc != 0) return nullptr;
  return hive;
}

std::string refreshTokenOf(const Json& session) { return session.get("refresh_token").asString(); }

}  // namespace

bool isTokenText(const Json& value) {
  if (!value.isString()) return false;
  const std::string& text = value.asString();
  if (text.empty() || text.size() > kMaxTokenBytes) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

Json sessionFromAnswer(const Json& answer, double now) {
  if (!answer.isObject()) return Json();
  const Json& user = answer.get("user");
  const Json& signaling = answer.get("signaling");
  const Json& expiresIn = answer.get("expires_in");
  if (!user.isObject() || !user.get("id").isString() || user.get("id").asString().empty()) return Json();
  if (!isTokenText(answer.get("access_token")) || !isTokenText(answer.get("refresh_token"))) return Json();
  if (!signaling.isObject() || !isTokenText(signaling.get("api_key"))) return Json();
  if (!expiresIn.isNumber() || !std::isfinite(expiresIn.number()) || expiresIn.number() <= 0 ||
      expiresIn.number() > kMaxExpiresIn || !std::isfinite(now)) {
    return Json();
  }
  Json sessionUser = Json::object();
  sessionUser["id"] = user.get("id");
  const Json& name = user.get("name");
  sessionUser["name"] = name.isString() ? name.asString() : std::string();
  const Json& email = user.get("email");
  sessionUser["email"] = email.isString() ? email.asString() : std::string();
  for (const char* flag : {"email_verified", "has_password", "google_linked"}) {
    if (user.members().count(flag) == 0) continue;
    if (!user.get(flag).isBool()) return Json();
    sessionUser[flag] = user.get(flag);
  }
  Json session = Json::object();
  session["access_token"] = answer.get("access_token");
  session["refresh_token"] = answer.get("refresh_token");
  session["signaling"] = Json{{"api_key", signaling.get("api_key")}};
  session["expires_at"] = now + expiresIn.number();
  session["user"] = std::move(sessionUser);
  return session;
}

Json loadStoredSession() {
  std::unique_ptr<SessionHive> hive = openSessionHive();
  if (!hive) return Json();
  uint32_t signedOut = 0;
  if (hive->store->getDword(kAccountKey, "SignedOut", &signedOut) == 0 && signedOut != 0) return Json();
  platform::RegistryValue value;
  if (hive->store->getValue(kAccountKey, "Session", &value) != 0 || value.type != platform::RegistryType::kBinary ||
      value.data.size() > kMaxStoredSession) {
    return Json();
  }
  std::string text;
  if (platform::unseal(value.data, std::string_view(), hive->sealKey(), &text) != 0) return Json();
  const Json stored = Json::parse(text);
  if (!stored.isObject() || !stored.get("expires_at").isNumber()) return Json();
  Json candidate = stored;
  candidate["expires_in"] = 1;
  Json session = sessionFromAnswer(candidate, 0);
  if (session.isNull()) return Json();
  session["expires_at"] = stored.get("expires_at");
  return session;
}

bool saveSession(const Json& session) {
  std::unique_ptr<SessionHive> hive = openSessionHive();
  if (!hive || hive->store->createKey(kAccountKey) != 0) return false;
  if (session.isNull()) {
    const int rc = hive->store->deleteValue(kAccountKey, "Session");
    return rc == 0 || rc == ENOENT;
  }
  std::string blob;
  if (platform::seal(session.dump(), std::string_view(), kSealDescription, hive->sealKey(), &blob) != 0) return false;
  return hive->store->setValue(kAccountKey, "Session", platform::RegistryType::kBinary, blob) == 0;
}

void writeSignedOutMarker(uint32_t value) {
  std::unique_ptr<SessionHive> hive = openSessionHive();
  if (!hive || hive->store->createKey(kAccountKey) != 0) return;
  hive->store->setDword(kAccountKey, "SignedOut", value);
}

bool adoptSignInAnswer(AccountClient& client, const Json& answer, std::string* error) {
  Json session = sessionFromAnswer(answer, client.wallClock());
  if (session.isNull()) {
    if (error != nullptr) *error = "账号服务未返回完整的登录信息。";
    return false;
  }
  if (!saveSession(session)) {
    if (error != nullptr) *error = "无法安全保存登录信息，请检查当前用户对程序设置存储的访问权限。";
    return false;
  }
  writeSignedOutMarker(0);
  client.session = std::move(session);
  if (client.onSessionChanged) client.onSessionChanged();
  return true;
}

void applyAccountAnswer(AccountClient& client, const Json& answer, const AccountCallback& callback,
                        const std::string& error, int status) {
  std::string text = error;
  if (text.empty()) {
    Json candidate = client.session;
    candidate["user"] = answer.get("user");
    candidate["expires_in"] = 1;
    Json merged = sessionFromAnswer(candidate, 0);
    if (merged.isNull() ||
        merged.get("user").get("id").asString() != client.session.get("user").get("id").asString()) {
      text = "账号服务返回了无效的账号信息。";
    } else {
      merged["expires_at"] = client.session.get("expires_at");
      if (saveSession(merged)) {
        client.session = std::move(merged);
        if (client.onSessionChanged) client.onSessionChanged();
      } else {
        text = "无法安全保存账号信息，请检查当前用户对程序设置存储的访问权限。";
      }
    }
  }
  if (text.empty()) {
    callback(answer, text, status);
  } else {
    callback(Json(), text, status);
  }
}

bool AccountClient::reloadStoredSession() {
  Json stored = loadStoredSession();
  if (stored.isNull() || refreshTokenOf(stored) == refreshTokenOf(session)) return false;
  session = std::move(stored);
  notifySessionChanged();
  return true;
}

void AccountClient::refreshSession(AccountCallback callback) {
  if (refreshWaiters.empty() && reloadStoredSession()) {
    const Json& expiresAt = session.get("expires_at");
    if ((expiresAt.isNumber() ? expiresAt.number() : 0) > wallClock() + 120) {
      callback(session, std::string(), 200);
      return;
    }
  }
  if (!isSignedIn()) {
    callback(Json(), std::string(), 0);
    return;
  }
  refreshWaiters.push_back(std::move(callback));
  if (refreshWaiters.size() != 1) return;
  const std::string sent = refreshTokenOf(session);
  request("/v1/auth/refresh", "POST", Json{{"refresh_token", session.get("refresh_token")}},
          [this, sent](const Json& answer, const std::string& error, int status) {
            onRefreshAnswer(sent, answer, error, status);
          },
          false);
}

void AccountClient::onRefreshAnswer(const std::string& sentRefreshToken, const Json& answer, std::string error,
                                    int status) {
  std::vector<AccountCallback> waiters = std::move(refreshWaiters);
  refreshWaiters.clear();
  if (!(!error.empty() && status == 401)) {
    if (error.empty()) adoptSignInAnswer(*this, answer, &error);
    for (const AccountCallback& waiter : waiters) {
      if (error.empty()) {
        waiter(Json(session), error, status);
      } else {
        waiter(Json(), error, status);
      }
    }
    return;
  }
  Json stored = loadStoredSession();
  if (!stored.isNull() && refreshTokenOf(stored) != sentRefreshToken) {
    session = std::move(stored);
    notifySessionChanged();
    for (const AccountCallback& waiter : waiters) waiter(Json(session), std::string(), 200);
    return;
  }
  const uint32_t snapshot = generation->load();
  delayRunner(kRecheckDelayMs, [this, snapshot, counter = generation, sentRefreshToken,
                                waiters = std::move(waiters), error]() mutable {
    postToUi([this, snapshot, counter, sentRefreshToken, waiters = std::move(waiters), error]() mutable {
      // The counter is checked before the client is touched: a moved counter may mean it is gone.
      if (counter->load() != snapshot) return;
      recheckRejectedRefresh(snapshot, sentRefreshToken, std::move(waiters), error);
    });
  });
}

void AccountClient::recheckRejectedRefresh(uint32_t snapshot, const std::string& sentRefreshToken,
                                           std::vector<AccountCallback> waiters, const std::string& error) {
  if (generation->load() != snapshot) return;
  Json stored = loadStoredSession();
  if (!stored.isNull() && refreshTokenOf(stored) != sentRefreshToken) {
    session = std::move(stored);
    notifySessionChanged();
  } else if (refreshTokenOf(session) == sentRefreshToken) {
    expireSession();
  }
  for (const AccountCallback& waiter : waiters) {
    if (isSignedIn()) {
      waiter(Json(session), std::string(), 200);
    } else {
      waiter(Json(), error, 401);
    }
  }
}

void AccountClient::expireSession() {
  logAccount("session expired (refresh rejected), signing out locally");
  cancelSignIn();
  if (!isRunningAsSystem()) {
    writeSignedOutMarker(1);
    saveSession(Json());
  }
  session = Json();
  notifySessionChanged();
}

void AccountClient::signOutLocally() {
  cancelSignIn();
  writeSignedOutMarker(1);
  saveSession(Json());
  session = Json();
  notifySessionChanged();
}

}  // namespace tvl
