/*
 * Turns numeric engine codes and state error texts into one failure value, and that value into
 * record fields. A classifier fills a fresh value, mergeFrom completes it from an earlier failure
 * of the same chain, ensureFailureId gives it an id if it still has none, and the two field
 * builders write it out. Merging has to come before ensureFailureId, because an id that is already
 * set keeps the earlier failure's id from being taken over.
 */
#include "qoe/qoe_error.h"

#include "qoe/qoe_session.h"

namespace halvo::qoe {

// The same number can give different texts by session type: 101 is ICE_FAILED for QOE_RTC_CALL but
// WHIP_NETWORK_ERROR for QOE_RTC_PUSH. Unlisted codes become INTERNAL_ERROR, so the result is
// never empty.
std::string qoeErrorCodeFor(int32_t code, int32_t sessionType) {
  switch (code) {
    case 1: case 3: case 4: case 5: case 6:
      return "INVALID_STATE";
    case 2:
      return "INITIALIZATION_FAILED";
    case 7: case 200: case 201: case 202: case 203: case 204:
      return "LOCAL_PUBLISH_FAILED";
    case 100: case 104:
      if (sessionType == QOE_RTC_PUSH) return "WHIP_NETWORK_ERROR";
      if (sessionType == QOE_RTC_PULL) return "WHEP_NETWORK_ERROR";
      return "CONNECT_FAILED";
    case 101:
      if (sessionType == QOE_RTC_CALL) return "ICE_FAILED";
      if (sessionType == QOE_RTC_PUSH) return "WHIP_NETWORK_ERROR";
      if (sessionType == QOE_RTC_PULL) return "WHEP_NETWORK_ERROR";
      return "RTMP_CONNECTION_CLOSED";
    case 102:
      return "CONNECT_TIMEOUT";
    case 103:
      return "SIGNALING_FAILED";
    case 205:
      return sessionType == QOE_RTMP_PUSH || sessionType == QOE_RTC_PUSH ? "LOCAL_PUBLISH_FAILED" : "PLAYBACK_FAILED";
    case 300:
      return "TOKEN_INVALID";
    case 301:
      return "TOKEN_EXPIRED";
    case 400:
      return "ICE_FAILED";
    case 901:
      return "UNSUPPORTED";
    case 9001: case 9002:
      return "PLAYBACK_FAILED";
    case 9007:
      return "STREAM_NOT_FOUND";
    case 9008:
      return "RECONNECT_FAILED";
    default:
      return "INTERNAL_ERROR";
  }
}

QoeErrorInfo classifyEngineError(int32_t code, int32_t sessionType) {
  QoeErrorInfo info;
  info.errorCode = qoeErrorCodeFor(code, sessionType);
  info.nativeCode = code;
  info.nativeErrorDomain = "HalvoDozazIRE";
  info.classificationSource = "SDK_ENGINE_CALLBACK";
  return info;
}

QoeErrorInfo classifyStateError(const std::string& codeText, const std::string& phase) {
  QoeErrorInfo info;
  info.errorCode = codeText.empty() ? "INTERNAL_ERROR" : codeText;
  info.phase = phase;
  info.classificationSource = "SDK_STATE";
  return info;
}

void QoeErrorInfo::mergeFrom(const QoeErrorInfo* earlier) {
  if (earlier == nullptr) return;
  // A root that is already set stays. Otherwise this failure's own code is the root, unless it is
  // RECONNECT_FAILED, which only says that recovery gave up. For example, RECONNECT_FAILED merged
  // with an earlier ICE_FAILED that has no root gets the root ICE_FAILED.
  if (rootErrorCode.empty()) {
    if (!errorCode.empty() && errorCode != "RECONNECT_FAILED") {
      rootErrorCode = errorCode;
    } else if (!earlier->rootErrorCode.empty()) {
      rootErrorCode = earlier->rootErrorCode;
    } else {
      rootErrorCode = earlier->errorCode;
    }
  }
  // Fills gaps only, so a detail this failure already has is not overwritten by an older one.
  auto take = [](std::string& mine, const std::string& theirs) {
    if (mine.empty()) mine = theirs;
  };
  take(classificationSource, earlier->classificationSource);
  take(transportDetailCode, earlier->transportDetailCode);
  take(nativeErrorDomain, earlier->nativeErrorDomain);
  take(nativeErrorName, earlier->nativeErrorName);
  take(failureId, earlier->failureId);
  take(serverRequestId, earlier->serverRequestId);
  // Tests for presence, not value: a native code of 0 counts as set and is kept.
  if (!nativeCode) nativeCode = earlier->nativeCode;
  if (!httpStatus) httpStatus = earlier->httpStatus;
}

void QoeErrorInfo::ensureFailureId() {
  if (failureId.empty()) failureId = generateUuidString();
}

// Empty texts and unset optionals are left out rather than written as blanks, while recoverable is
// written in every case, from the argument.
QoeFieldList QoeErrorInfo::toFields(bool recoverableFlag) const {
  QoeFieldList fields;
  auto text = [&fields](const char* key, const std::string& value) {
    if (!value.empty()) fields.set(key, value);
  };
  text("errorCode", errorCode);
  text("rootErrorCode", rootErrorCode);
  text("phase", phase);
  fields.set("recoverable", recoverableFlag);
  text("classificationSource", classificationSource);
  text("transportDetailCode", transportDetailCode);
  text("nativeErrorDomain", nativeErrorDomain);
  text("nativeErrorName", nativeErrorName);
  if (nativeCode) fields.set("nativeCode", *nativeCode);
  if (httpStatus) fields.set("httpStatus", *httpStatus);
  if (reconnectAttempt) fields.set("reconnectAttempt", *reconnectAttempt);
  text("failureId", failureId);
  text("serverRequestId", serverRequestId);
  return fields;
}

QoeFieldList QoeErrorInfo::toSummaryFields() const {
  QoeFieldList fields;
  auto text = [&fields](const char* key, const std::string& value) {
    if (!value.empty()) fields.set(key, value);
  };
  text("errorCode", errorCode);
  text("rootErrorCode", rootErrorCode);
  // The phase goes under errorPhase here, not under phase as in toFields, so readers of the two
  // lists need different keys.
  text("errorPhase", phase);
  text("transportDetailCode", transportDetailCode);
  text("failureId", failureId);
  return fields;
}

}  // namespace halvo::qoe
