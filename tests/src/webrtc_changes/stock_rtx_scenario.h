#ifndef TOVRELA_TESTS_SRC_WEBRTC_CHANGES_STOCK_RTX_SCENARIO_H_
#define TOVRELA_TESTS_SRC_WEBRTC_CHANGES_STOCK_RTX_SCENARIO_H_

#include <string>
#include <vector>

namespace stack_test {

// A scripted run of the stack's video RTP module (media, FlexFEC and RTX packets as sent) and of
// its FlexFEC receiver fed with losses and RTX, through the stock interface only: one line per
// datagram sent, per packet recovered and for the receiver's counters. Recorded once from the
// unmodified stack (stock_rtx_scenario_record.cc); with the trial off the modified stack must give
// the same lines.
std::vector<std::string> rtxFecScenario();

}  // namespace stack_test

#endif  // TOVRELA_TESTS_SRC_WEBRTC_CHANGES_STOCK_RTX_SCENARIO_H_
