#ifndef TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_RECEIVER_COUNTERS_H_
#define TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_RECEIVER_COUNTERS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/media_content_evidence.h"

namespace test_support {

// The counters of one inbound audio stream that grow where its jitter buffer puts sound in,
// takes it out or plays something in place of what had not come.
struct InboundAudioCounters {
  int64_t inserted = 0;
  int64_t removed = 0;
  int64_t concealed = 0;
  int64_t silent_concealed = 0;
  int64_t concealment_events = 0;
};

// The stack hands out the report it made last for this long instead of making another.
inline constexpr double kStatsReportCacheSeconds = 0.05;

// Reads of a receiver's WebRTC statistics, one after another, made into the moments at which its
// counters grew (ReceiverStretch), with the steady times at which the stack read them before and
// then: by the report's own stamp where it is of this read, since a report the stack kept from
// before carries its old one; otherwise from as early as such a report may be to when it came.
// One owner.
class ReceiverCounterReads {
 public:
  // `since`: when the reads begin, on the steady clock.
  explicit ReceiverCounterReads(double since) : last_read_(since) {}

  // A report asked for at `asked` and come at `came`, stamped `stamp` (steady seconds; 0: none),
  // with the counters of each inbound audio stream by its id. Whether it was one the stack had not
  // handed out before, and where its counters grew.
  struct Read {
    bool fresh = false;
    std::optional<ReceiverStretch> grown;
  };
  Read add(double asked, double came, double stamp, const std::map<std::string, InboundAudioCounters>& streams);

 private:
  double last_read_;
  std::map<std::string, InboundAudioCounters> last_;
};

// The moments a receiver's counters grew, and how many fresh reports they came from, out of the
// library's audio receive trace ([diag] audio_receive_trace: a CSV row per inbound audio stream of
// each report, with the steady microseconds it was asked for and came, and the report's own stamp
// in microseconds of CLOCK_REALTIME). None when the file cannot be read.
struct ReceiverCounterTrace {
  std::vector<ReceiverStretch> stretches;
  int reports = 0;
};
std::optional<ReceiverCounterTrace> readAudioReceiveTrace(const std::string& path);

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_MEDIA_CONTENT_RECEIVER_COUNTERS_H_
