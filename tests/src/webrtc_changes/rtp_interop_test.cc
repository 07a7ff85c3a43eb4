// AAC over RTP against real peers on loopback UDP: ffmpeg's RTP muxer and demuxer, and
// GStreamer's MPEG4-GENERIC payloader splitting units over a small MTU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/aac/audio_decoder_aac.h"
#include "modules/audio_coding/codecs/aac/audio_encoder_aac.h"
#include "tests/src/webrtc_changes/aac_test_signal.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace {

// A UDP socket on loopback that owns its descriptor, so it is passed by reference. The tests that
// receive construct it before starting the sender, because the sender needs port() on its command
// line.
class UdpSocket {
 public:
  UdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for 4 MiB of kernel buffer: both receiving tests read their first datagram only after
    // the sending tool has finished, so the stream has to wait in the socket until then.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // sin_port stays zero, which lets the kernel choose a free port; port() reads that choice
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~UdpSocket() { close(fd_); }
  int fd() const { return fd_; }
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The next datagram, or empty after `timeout_ms` without one.
  std::vector<uint8_t> receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    // Zero means the time ran out and a negative value an error; both come back as empty.
    if (poll(&p, 1, timeout_ms) <= 0)
      return {};
    // Larger than any UDP payload over IPv4, so recv cannot cut a datagram short.
    std::vector<uint8_t> buf(65536);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // A failed recv and a zero-length datagram also give an empty vector, which callers take as
    // the end of the stream.
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
  void sendTo(int port, const std::vector<uint8_t>& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }

 private:
  int fd_ = -1;
};

// Returns the raw bytes, or an empty string when the file cannot be opened, so it can also be used
// inside failure messages.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AacInterop, WeDecodeFfmpegsRtp) {
  test_support::TempDir dir;
  UdpSocket sock;
  const std::string sdp_path = dir.file("ffmpeg.sdp");
  auto result = test_support::runTool(
      {TOVRELA_FFMPEG_PROGRAM, "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi",
       "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-ac", "2", "-c:a", "aac",
       "-b:a", "128k", "-f", "rtp", "-sdp_file", sdp_path,
       "rtp://127.0.0.1:" + std::to_string(sock.port()) + "?pkt_size=1200"},
      {}, std::chrono::seconds(120));
  ASSERT_TRUE(result.ok()) << result.output;
  const std::string sdp = readFile(sdp_path);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sdp, m, std::regex("a=rtpmap:(\\d+) MPEG4-GENERIC/48000/2")))
      << sdp;
  // This second search overwrites `m`, so m[1] below is the config's hex digits and no longer the
  // payload type.
  ASSERT_TRUE(std::regex_search(sdp, m, std::regex("config=([0-9A-Fa-f]+)"))) << sdp;
  auto decoder = webrtc::AudioDecoderAacImpl::Create(48000, 2,
                                                     webrtc::ParseAacConfigHex(m[1].str()));
  ASSERT_NE(decoder, nullptr);

  std::vector<int16_t> pcm;
  std::vector<int16_t> unit(2 * 1024);
  size_t packets = 0, multi = 0;
  for (;;) {
    // The first packet gets 10 s; after that, 2 s of silence ends the stream.
    std::vector<uint8_t> packet = sock.receive(packets ? 2000 : 10000);
    if (packet.empty())
      break;
    ASSERT_GE(packet.size(), 12u);
    // The low four bits of the first byte count the 4-byte CSRC entries after the fixed 12 bytes:
    // 0x80 gives a header of 12, 0x82 one of 20.
    const size_t header = 12 + 4 * (packet[0] & 0x0f);
    const uint32_t ts = (uint32_t(packet[4]) << 24) | (packet[5] << 16) | (packet[6] << 8) |
                        packet[7];
    ++packets;
    rtc::Buffer payload(packet.data() + header, packet.size() - header);
    auto frames = decoder->ParsePayload(std::move(payload), ts);
    // Adds one for a packet that carried more than one unit; the count only appears in the failure
    // message.
    multi += frames.size() > 1;
    for (auto& f : frames) {
      auto r = f.frame->Decode(unit);
      ASSERT_TRUE(r.has_value());
      pcm.insert(pcm.end(), unit.begin(), unit.begin() + r->num_decoded_samples);
    }
  }
  ASSERT_GT(packets, 10u);
  // 96000 interleaved samples are 48000 per channel, which covers the two spans of 24000 passed to
  // the SNR check below.
  ASSERT_GE(pcm.size(), 2u * 48000);
  for (size_t ch = 0; ch < 2; ++ch) {
    auto samples = test_aac::channel(pcm, 2, ch);
    const double snr = test_aac::sineSnrDb(samples, 24000, 24000, 48000, 1000.0);
    EXPECT_GT(snr, 25.0) << "channel " << ch << ": " << snr << " dB (" << multi
                         << " packets with several units)";
  }
}

// Decodes every RTP packet that arrives until the sender is quiet; returns interleaved PCM.
struct Received {
  std::vector<int16_t> pcm;
  size_t packets = 0;
  // Counted as the parser hands units out, before decoding, so a unit that fails to decode still
  // counts.
  size_t units = 0;
};

Received receiveAndDecode(UdpSocket& sock, webrtc::AudioDecoderAacImpl& decoder) {
  Received r;
  std::vector<int16_t> unit(2 * 1024);
  for (;;) {
    std::vector<uint8_t> packet = sock.receive(r.packets ? 3000 : 30000);
    // A timeout's empty vector and a datagram too short for an RTP header both end the loop.
    if (packet.size() < 12)
      break;
    const size_t header = 12 + 4 * (packet[0] & 0x0f);
    const uint32_t ts = (uint32_t(packet[4]) << 24) | (packet[5] << 16) | (packet[6] << 8) |
                        packet[7];
    ++r.packets;
    rtc::Buffer payload(packet.data() + header, packet.size() - header);
    // A packet that yields no frame raises `packets` but not `units`; the fragmentation check
    // relies on that difference.
    for (auto& f : decoder.ParsePayload(std::move(payload), ts)) {
      ++r.units;
      auto d = f.frame->Decode(unit);
      // ASSERT_TRUE needs a function returning void, so a failed decode is recorded here and the
      // unit's samples are skipped.
      EXPECT_TRUE(d.has_value());
      if (d)
        r.pcm.insert(r.pcm.end(), unit.begin(), unit.begin() + d->num_decoded_samples);
    }
  }
  return r;
}

TEST(AacInterop, WeReassembleGstreamersFragments) {
  const std::string gst = test_support::findProgram("gst-launch-1.0");
  if (gst.empty())
    GTEST_SKIP() << "gst-launch-1.0 is not installed";
  test_support::TempDir dir;
  const std::string adts = dir.file("tone.aac");
  auto made = test_support::runTool(
      {TOVRELA_FFMPEG_PROGRAM, "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi",
       "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-ac", "2", "-c:a", "aac",
       "-b:a", "128k", "-f", "adts", adts},
      {}, std::chrono::seconds(120));
  ASSERT_TRUE(made.ok()) << made.output;

  UdpSocket sock;
  // An MTU of 200 bytes splits every access unit (about 340 bytes at 128 kbit/s) in two or more.
  auto sent = test_support::runTool(
      {gst, "-q", "filesrc", "location=" + adts, "!", "aacparse", "!", "rtpmp4gpay", "mtu=200",
       "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(sock.port()), "sync=false"},
      {}, std::chrono::seconds(120));
  ASSERT_TRUE(sent.ok()) << sent.output;

  // No session description comes with this stream, so the config is given directly, the same two
  // bytes as config=1190 in the description written for ffmpeg below.
  auto decoder = webrtc::AudioDecoderAacImpl::Create(48000, 2, {0x11, 0x90});
  ASSERT_NE(decoder, nullptr);
  Received r = receiveAndDecode(sock, *decoder);
  // Integer arithmetic: with 94 units the bound is 141, so at least 142 packets must arrive. Two
  // packets for each unit would make 188.
  EXPECT_GT(r.packets, r.units * 3 / 2) << "units were not fragmented";
  ASSERT_GE(r.pcm.size(), 2u * 48000) << r.units << " units from " << r.packets << " packets";
  for (size_t ch = 0; ch < 2; ++ch) {
    auto samples = test_aac::channel(r.pcm, 2, ch);
    const double snr = test_aac::sineSnrDb(samples, 24000, 24000, 48000, 1000.0);
    EXPECT_GT(snr, 25.0) << "channel " << ch << ": " << snr << " dB";
  }
}

TEST(AacInterop, FfmpegDecodesOurRtp) {
  test_support::TempDir dir;
  const std::string sdp_path = dir.file("ours.sdp");
  const std::string out_path = dir.file("out.raw");
  test_support::ChildProcess ffmpeg;
  test_support::ChildOptions options;
  options.argv = {TOVRELA_FFMPEG_PROGRAM, "-hide_banner", "-nostdin", "-loglevel", "error",
                  "-protocol_whitelist", "file,udp,rtp", "-i", sdp_path, "-f", "s16le", "-ac",
                  "2", "-ar", "48000", "-y", out_path};
  options.log_path = dir.file("ffmpeg.log");
  // The stream goes out once ffmpeg has bound the port the description names, which no other
  // program may have taken since the pick.
  int port = 0;
  // Only a taken port leads to another try, with a newly picked port, and at most three tries are
  // made; any other result but kYes fails the test at once.
  for (int attempt = 1;; ++attempt) {
    port = test_support::pickFreePorts(2);
    ASSERT_NE(port, 0);
    {
      // The stream's own scope closes and flushes the file before ffmpeg starts to read it, and
      // opening it again on a retry replaces the old description.
      std::ofstream sdp(sdp_path);
      sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=aac\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=audio " << port << " RTP/AVP 96\r\n"
          << "a=rtpmap:96 MPEG4-GENERIC/48000/2\r\n"
          << "a=fmtp:96 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
             "indexdeltalength=3;config=1190\r\n";
    }
    std::string error;
    ASSERT_TRUE(ffmpeg.start(options, &error)) << error;
    const test_support::Listening bound = test_support::waitForOwnListener(
        ffmpeg, static_cast<uint16_t>(port), std::chrono::seconds(90), test_support::Transport::kUdp);
    if (bound == test_support::Listening::kYes) break;
    // Stopped before the assertion, so a retry can start the same object again.
    ffmpeg.stop();
    ASSERT_TRUE(bound == test_support::Listening::kPortTaken && attempt < 3)
        << "awaited ffmpeg bound to the RTP port, saw it "
        << test_support::describe(bound, static_cast<uint16_t>(port), std::chrono::seconds(90)) << ": "
        << readFile(options.log_path);
  }

  webrtc::AudioEncoderAacImpl::Config config;
  config.payload_type = 96;
  auto encoder = webrtc::AudioEncoderAacImpl::Create(config);
  ASSERT_NE(encoder, nullptr);
  test_aac::SineSource sine(48000, 2, 1000.0, 10000);
  UdpSocket sock;
  // Two seconds of 48000 frames, each 4 bytes (two channels of 16 bits): 384000 bytes.
  const size_t want_bytes = 2 * 48000 * 4;
  uint16_t seq = 0;
  uint32_t rtp_ts = 0;
  // Sent at the audio's own pace (a unit every 21.3 ms) until ffmpeg has written two seconds.
  auto next = std::chrono::steady_clock::now();
  const auto deadline = next + std::chrono::seconds(90);
  struct stat st {};
  while (std::chrono::steady_clock::now() < deadline && ffmpeg.running()) {
    // Until ffmpeg has created the output file stat fails, which counts as not enough yet.
    if (stat(out_path.c_str(), &st) == 0 && size_t(st.st_size) >= want_bytes)
      break;
    rtc::Buffer payload;
    auto info = encoder->Encode(rtp_ts, sine.next(480), &payload);
    rtp_ts += 480;
    // Each call feeds 10 ms, 480 samples per channel, less than a 1024-sample unit, so some calls
    // complete none. Those send nothing and skip both the sequence number and the pacing.
    if (!info.encoded_bytes)
      continue;
    // The second byte is the marker bit plus payload type 96, matching the description. The
    // timestamp is the encoder's own for the unit, since rtp_ts has already moved past it. The
    // last four bytes are a constant SSRC.
    std::vector<uint8_t> packet = {0x80, 0x80 | 96, uint8_t(seq >> 8), uint8_t(seq),
                                   uint8_t(info.encoded_timestamp >> 24),
                                   uint8_t(info.encoded_timestamp >> 16),
                                   uint8_t(info.encoded_timestamp >> 8),
                                   uint8_t(info.encoded_timestamp), 0x12, 0x34, 0x56, 0x78};
    ++seq;
    packet.insert(packet.end(), payload.data(), payload.data() + payload.size());
    sock.sendTo(port, packet);
    // 1024000000 / 48000 gives 21333 microseconds. Advancing an absolute time keeps encoding time
    // from adding up as drift.
    next += std::chrono::microseconds(1024 * 1000000 / 48000);
    std::this_thread::sleep_until(next);
  }
  ffmpeg.stop();
  const std::string raw = readFile(out_path);
  ASSERT_GE(raw.size(), want_bytes) << readFile(options.log_path);
  std::vector<int16_t> pcm(raw.size() / 2);
  // Copies the bytes as they are, which reads s16le correctly on a little-endian host; an odd last
  // byte is dropped by the division above.
  memcpy(pcm.data(), raw.data(), pcm.size() * 2);
  for (size_t ch = 0; ch < 2; ++ch) {
    auto samples = test_aac::channel(pcm, 2, ch);
    // At least 96000 samples per channel exist here, so starting halfway leaves 48000 or more for
    // the 24000 measured.
    const double snr = test_aac::sineSnrDb(samples, samples.size() / 2, 24000, 48000, 1000.0);
    EXPECT_GT(snr, 25.0) << "channel " << ch << ": " << snr << " dB";
  }
}

}  // namespace
