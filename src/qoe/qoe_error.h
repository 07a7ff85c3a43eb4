#ifndef TOVRELA_SRC_QOE_QOE_ERROR_H_
#define TOVRELA_SRC_QOE_QOE_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>

#include "qoe/qoe_record.h"

namespace halvo::qoe {

// One failure as the ingest service sees it: a code text from a common vocabulary, the code that
// started the chain, where it was classified, native codes and an id shared by every record of
// the failure. A plain value.
struct QoeErrorInfo {
  std::string errorCode = "INTERNAL_ERROR";
  std::string rootErrorCode;
  std::string phase;
  bool recoverable = false;
  std::string classificationSource;
  std::string transportDetailCode;
  std::string nativeErrorDomain;
  std::string nativeErrorName;
  std::optional<int64_t> nativeCode;
  std::optional<int64_t> httpStatus;
  std::optional<int64_t> reconnectAttempt;
  std::string failureId;
  std::string serverRequestId;

  // Completes this failure from an earlier one (null: nothing). The code, phase, recoverable
  // flag and reconnect attempt stay this failure's own.
  void mergeFrom(const QoeErrorInfo* earlier);
  void ensureFailureId();
  QoeFieldList toFields(bool recoverable) const;
  QoeFieldList toSummaryFields() const;
};

std::string qoeErrorCodeFor(int32_t code, int32_t sessionType);
QoeErrorInfo classifyEngineError(int32_t code, int32_t sessionType);
QoeErrorInfo classifyStateError(const std::string& codeText, const std::string& phase);

}  // namespace halvo::qoe

#endif  // TOVRELA_SRC_QOE_QOE_ERROR_H_
