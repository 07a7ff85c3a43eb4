// The account service's operations: account and devices, e-mailed codes, passwords, sign-in and
// sign-out, and the device list the home page shows.
#include <cmath>
#include <set>
#include <utility>

#include "app/account/account_client.h"
#include "app/core/crypto_util.h"

namespace tvl {
namespace {

AccountCallback ignoreResult() {
  return [](const Json&, const std::string&, int) {};
}

}  // namespace

void AccountClient::fetchAccount(AccountCallback callback) {
  const int32_t revision = passwordRevision;
  request("/v1/account", "GET", Json(),
          [this, revision, callback = std::move(callback)](const Json& answer, const std::string& error, int status) {
            if (passwordRevision != revision && error.empty()) {
              callback(Json{{"user", session.get("user")}}, std::string(), status);
              return;
            }
            applyAccountAnswer(*this, answer, callback, error, status);
          },
          true);
}

void AccountClient::fetchDevices(AccountCallback callback) {
  request("/v1/devices", "GET", Json(), std::move(callback), true);
}

void AccountClient::registerDevice(const Json& body, AccountCallback callback) {
  request("/v1/devices/register", "POST", body, std::move(callback), true);
}

void AccountClient::sendHeartbeat(const Json& body, AccountCallback callback) {
  request("/v1/devices/heartbeat", "POST", body, std::move(callback), true);
}

void AccountClient::requestEmailCode(const std::string& email, AccountCallback callback) {
  request("/v1/auth/email/request", "POST", Json{{"email", email}}, std::move(callback), true);
}

void AccountClient::requestPasswordReset(const std::string& email, AccountCallback callback) {
  request("/v1/auth/password/reset/request", "POST", Json{{"email", email}}, std::move(callback), false);
}

void AccountClient::verifyPasswordReset(const std::string& email, const std::string& code, AccountCallback callback) {
  request("/v1/auth/password/reset/verify", "POST", Json{{"code", code}, {"email", email}}, std::move(callback),
          false);
}

void AccountClient::resetPassword(const std::string& password, const std::string& resetToken,
                                  AccountCallback callback) {
  request("/v1/auth/password/reset", "POST", Json{{"password", password}, {"reset_token", resetToken}},
          std::move(callback), false);
}

void AccountClient::setPassword(const std::string& password, AccountCallback callback) {
  request("/v1/account/password", "POST", Json{{"password", password}},
          [this, callback = std::move(callback)](const Json& answer, const std::string& error, int status) {
            if (error.empty()) ++passwordRevision;
            applyAccountAnswer(*this, answer, callback, error, status);
          },
          true);
}

void AccountClient::sendSignIn(const std::string& path, Json body, AccountCallback callback, bool retry) {
  cancelSignIn();
  signInBusy = true;
  signInCallback = std::move(callback);
  body["device_id"] = deviceId;
  body["device_name"] = deviceNameProvider ? deviceNameProvider() : std::string();
  body["platform"] = kDevicePlatform;
  request(path, "POST", body,
          [this](const Json& answer, const std::string& error, int status) { completeSignIn(answer, error, status); },
          retry);
}

void AccountClient::signInWithEmailCode(const std::string& email, const std::string& code, AccountCallback callback) {
  sendSignIn("/v1/auth/email/verify", Json{{"code", code}, {"email", email}}, std::move(callback), true);
}

void AccountClient::signInWithPassword(const std::string& email, const std::string& password,
                                       AccountCallback callback) {
  sendSignIn("/v1/auth/password", Json{{"email", email}, {"password", password}}, std::move(callback), false);
}

void AccountClient::completeSignIn(const Json& answer, const std::string& error, int status) {
  std::string text = error;
  if (text.empty()) adoptSignInAnswer(*this, answer, &text);
  finishSignIn(text.empty() ? Json(session) : Json(), text, status);
}

void AccountClient::signOut() {
  if (isSignedIn()) {
    request("/v1/auth/logout", "POST", Json{{"device_id", deviceId}, {"refresh_token", session.get("refresh_token")}},
            ignoreResult(), false);
  }
  signOutLocally();
}

Json buildDeviceList(const Json& answer) {
  if (!answer.isObject() || !answer.get("devices").isArray()) return Json();
  Json list = Json::array();
  std::set<std::string> seen;
  for (const Json& device : answer.get("devices").items()) {
    if (!device.isObject()) continue;
    const Json& id = device.get("id");
    const Json& name = device.get("name");
    if (!id.isString() || id.asString().empty() || !name.isString() || name.asString().empty()) continue;
    if (!seen.insert(id.asString()).second) continue;
    const Json& peer = device.get("peer_id");
    const bool peerValid = peer.isNumber() && peer.number() > 0 && peer.number() <= 2147483647.0 &&
                           std::floor(peer.number()) == peer.number();
    const bool online = device.get("online").isBool() && device.get("online").boolValue() && peerValid;
    bool connectable = online;
    for (const char* permission : {"allow_access", "screen_permission", "input_permission"}) {
      if (device.members().count(permission) == 0) continue;
      const Json& value = device.get(permission);
      if (!value.isBool() || !value.boolValue()) connectable = false;
    }
    Json record = Json::object();
    record["id"] = id;
    record["name"] = name;
    const Json& platform = device.get("platform");
    record["platform"] = platform.isString() && !platform.asString().empty() ? platform.asString() : "电脑";
    record["online"] = online;
    record["connectable"] = connectable;
    record["peer_id"] = peerValid ? static_cast<int>(peer.number()) : 0;
    const Json& lastSeen = device.get("lastSeen");
    record["lastSeen"] = lastSeen.isString() && !lastSeen.asString().empty() ? lastSeen.asString() : "离线";
    const Json& code = device.get("connect_code");
    if (code.isString() && isSixDigits(code.asString())) record["connect_code"] = code;
    list.mutableItems().push_back(std::move(record));
  }
  return list;
}

}  // namespace tvl
