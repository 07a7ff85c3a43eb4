#ifndef TOVRELA_TESTS_SRC_ENGINE_GROUP_RECEIVER_STRETCH_PROBE_H_
#define TOVRELA_TESTS_SRC_ENGINE_GROUP_RECEIVER_STRETCH_PROBE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/group_media_links.h"
#include "tests/support/media_content_evidence.h"

namespace group_test {

// Where the receiving member's WebRTC stack stretched the sound it played, by its own counters:
// every subscription connection an engine makes through watching()'s factory is polled for the
// stack's statistics report every 100 ms on a thread of its own, and each report in which an
// inbound audio stream's samples inserted for deceleration, removed for acceleration or concealed
// had grown is kept with the steady times at which the stack read the counters before and then (by
// the report's own stamp: a report the stack kept from before carries its old one). That is the
// stack's word, read beside the path, not anything the library reports of its playback.
//
// Made and read on the test thread; the connections are made and dropped on the engine's threads,
// and one dropped waits out a poll of it in flight. The factory may outlive the probe.
class ReceiverStretchProbe {
 public:
  ReceiverStretchProbe();
  ~ReceiverStretchProbe();
  ReceiverStretchProbe(const ReceiverStretchProbe&) = delete;
  ReceiverStretchProbe& operator=(const ReceiverStretchProbe&) = delete;

  // Makes `make`'s connections, each watched while it lives.
  halvo::GroupSubscriberFactory watching(halvo::GroupSubscriberFactory make);
  void start();
  void stop();
  std::vector<test_support::ReceiverStretch> stretches() const;
  // Polls that brought a report back the stack had not handed out before.
  int polls() const;

  // What the factory's connections share with the probe, and each connection as it is watched.
  struct State;
  class Watched;

 private:
  void run();

  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace group_test

#endif  // TOVRELA_TESTS_SRC_ENGINE_GROUP_RECEIVER_STRETCH_PROBE_H_
