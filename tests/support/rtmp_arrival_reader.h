#ifndef TOVRELA_TESTS_SUPPORT_RTMP_ARRIVAL_READER_H_
#define TOVRELA_TESTS_SUPPORT_RTMP_ARRIVAL_READER_H_

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace test_support {

// A viewer of a live RTMP stream that notes when each packet arrived: ffprobe plays the stream and
// prints every packet as it reads it, and each line is timed on the steady clock as it comes.
// Playing before the stream is published (NginxRtmpServer::waitForPlayer), it sees the stream
// from its first packet; ffprobe gives up on a kind it has not met in its first half second.
class RtmpArrivalReader {
 public:
  struct Packet {
    bool video = false;
    double pts = 0;      // the stream's timestamp, in seconds
    double arrived = 0;  // steady seconds
  };

  RtmpArrivalReader() = default;
  ~RtmpArrivalReader();
  RtmpArrivalReader(const RtmpArrivalReader&) = delete;
  RtmpArrivalReader& operator=(const RtmpArrivalReader&) = delete;

  bool start(const std::string& url, std::string* error);
  // Ends the reader; the packets stay.
  void stop();
  std::vector<Packet> packets() const;

 private:
  void read();

  ChildProcess child_;
  int read_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Packet> packets_;
};

}  // namespace test_support

#endif  // TOVRELA_TESTS_SUPPORT_RTMP_ARRIVAL_READER_H_
