#include "signaling/signaling_client.h"

#include <utility>

#include "rtc_base/logging.h"

namespace halvo {

SignalingClient::SignalingClient(std::string url, Dispatcher dispatcher)
    : url_(std::move(url)), dispatcher_(std::move(dispatcher)) {
  RTC_LOG(LS_INFO) << "SignalingClient created with URL: " << url_;
}

SignalingClient::~SignalingClient() { disconnect(); }

int SignalingClient::connect() {
  RTC_LOG(LS_ERROR) << "SignalingClient: room signaling is not available in this build";
  return -1;
}

void SignalingClient::disconnect() {}

}  // namespace halvo
