/*
 * Turns a CSV trace of WebRTC audio counters into the time spans in which those counters grew. The
 * reader gathers consecutive rows with the same three times into one report, then hands it to the
 * accumulator, which compares it with the report before. Its state is the last counters of each
 * stream and the time they were read, so reports must go in by order of time.
 */
#include "tests/support/media_content_receiver_counters.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>

#include "tests/support/media_content_clock.h"

namespace test_support {

ReceiverCounterReads::Read ReceiverCounterReads::add(double asked, double came, double stamp,
                                                     const std::map<std::string, InboundAudioCounters>& streams) {
  Read read;
  // The 0.01 s on either side allows for error between the clocks. Asked at 10.00 and come at
  // 10.02, a stamp from 9.94 to 10.03 is taken.
  const bool of_this_read = stamp > 0 && stamp >= asked - kStatsReportCacheSeconds - 0.01 && stamp <= came + 0.01;
  const double read_from = of_this_read ? stamp : asked - kStatsReportCacheSeconds;
  const double read_to = of_this_read ? stamp : came;
  // A repeated report leaves the state as it was, so the next fresh one is still compared with the
  // right counters.
  if (of_this_read && stamp <= last_read_) return read;
  read.fresh = true;
  ReceiverStretch grown{last_read_, read_to};
  for (const auto& [id, counters] : streams) {
    // A stream not seen before starts from zeros, so its whole count is growth.
    const InboundAudioCounters before = last_[id];
    // A counter that went down adds nothing, rather than cancelling another stream's growth.
    grown.inserted_samples += std::max<int64_t>(0, counters.inserted - before.inserted);
    grown.removed_samples += std::max<int64_t>(0, counters.removed - before.removed);
    grown.concealed_samples += std::max<int64_t>(0, counters.concealed - before.concealed);
    grown.silent_concealed_samples += std::max<int64_t>(0, counters.silent_concealed - before.silent_concealed);
    grown.concealment_events += std::max<int64_t>(0, counters.concealment_events - before.concealment_events);
  }
  last_ = streams;
  // Without a usable stamp this is the earliest time the counters may be from, so the next stretch
  // may overlap this one but leaves no gap.
  last_read_ = read_from;
  if (grown.inserted_samples > 0 || grown.removed_samples > 0 || grown.concealed_samples > 0) read.grown = grown;
  return read;
}

std::optional<ReceiverCounterTrace> readAudioReceiveTrace(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  ReceiverCounterTrace trace;
  // One distance for the whole file: a report handed out again carries the stamp it had, and must
  // read as that same time.
  const double realtime_ahead = realtimeMinusSteady();
  std::optional<ReceiverCounterReads> reads;
  // The rows of one report (one per stream) share their three times.
  std::tuple<int64_t, int64_t, int64_t> report{-1, -1, -1};
  std::map<std::string, InboundAudioCounters> streams;
  auto flush = [&] {
    if (streams.empty()) return;
    const auto [asked, came, stamp] = report;
    if (!reads) reads.emplace(static_cast<double>(asked) / 1e6 - kStatsReportCacheSeconds);
    const ReceiverCounterReads::Read read = reads->add(static_cast<double>(asked) / 1e6, static_cast<double>(came) / 1e6,
                                                       static_cast<double>(stamp) / 1e6 - realtime_ahead, streams);
    if (read.fresh) ++trace.reports;
    if (read.grown) trace.stretches.push_back(*read.grown);
    streams.clear();
  };
  std::string line;
  std::getline(file, line);  // the header
  while (std::getline(file, line)) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() < 10) continue;
    const std::tuple<int64_t, int64_t, int64_t> of{std::stoll(fields[0]), std::stoll(fields[1]), std::stoll(fields[2])};
    // Must come before `report` changes, since flush() takes the times of the gathered rows from
    // it.
    if (of != report) flush();
    report = of;
    InboundAudioCounters& counters = streams[fields[3]];
    counters.concealed = std::stoll(fields[5]);
    counters.silent_concealed = std::stoll(fields[6]);
    counters.concealment_events = std::stoll(fields[7]);
    counters.inserted = std::stoll(fields[8]);
    counters.removed = std::stoll(fields[9]);
  }
  // No later row closes the last report.
  flush();
  return trace;
}

}  // namespace test_support
