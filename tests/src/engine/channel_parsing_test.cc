// The engine's readers of room texts: the signaling token, admin revisions and leave reasons.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/data_channel_codec.h"
#include "engine/interactive_engine_impl.h"
#include "tests/support/log_capture.h"

namespace halvo {
namespace {

std::string token(const std::string& text) {
  return base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(ChannelParsingTest, SignalingTokens) {
  const struct {
    std::string token;
    bool valid;
    const char* vhost;
    const char* channel;
    const char* user;
    int64_t expiry;
  } cases[] = {
      {token("vh|room|alice|1700000000|1|mac"), true, "vh", "room", "alice", 1700000000},
      {token("vh|room|alice|soon|1|mac"), true, "vh", "room", "alice", 0},
      {token("vh|room|alice| -5x|1|mac|extra"), true, "vh", "room", "alice", -5},
      {token("vh|room||1|1|mac"), false, "", "", "", 0},
      {token("vh|room|alice|1|1"), false, "", "", "", 0},
      {"", false, "", "", "", 0},
      {"not*base64", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    const SignalingTokenInfo info = InteractiveEngineImpl::parseSignalingToken(c.token);
    EXPECT_EQ(info.valid, c.valid) << c.token;
    EXPECT_EQ(info.vhost, c.vhost) << c.token;
    EXPECT_EQ(info.channelName, c.channel) << c.token;
    EXPECT_EQ(info.userId, c.user) << c.token;
    EXPECT_EQ(info.expiry, c.expiry) << c.token;
  }
}

TEST(ChannelParsingTest, AdminRevisionsCompareAsPairs) {
  using Pair = std::pair<int64_t, int64_t>;
  const struct {
    const char* text;
    Pair pair;
  } cases[] = {{"5-10", {5, 10}}, {"7", {7, 0}}, {" 3-x", {3, 0}}, {"abc", {0, 0}}, {"x-5", {0, 0}},
               {"", {0, 0}},      {"-4", {0, 0}}, {"99999999999999999999-1", {0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(InteractiveEngineImpl::parseAdminRevision(c.text), c.pair) << c.text;
  EXPECT_LT(InteractiveEngineImpl::parseAdminRevision("5-2"), InteractiveEngineImpl::parseAdminRevision("5-10"));
  EXPECT_GT(InteractiveEngineImpl::parseAdminRevision("7"), InteractiveEngineImpl::parseAdminRevision("6-99"));
}

TEST(ChannelParsingTest, LeaveReasons) {
  test_support::LogCapture log(rtc::LS_WARNING);
  const struct {
    const char* reason;
    int value;
    bool warns;
  } cases[] = {{"CLIENT_LEAVE", 0, false}, {"CLIENT", 0, false},          {"SWITCH_CHANNEL", 0, false},
               {"DISCONNECT", 1, false},   {"TIMEOUT", 1, false},         {"ERROR", 1, false},
               {"KICKED", 2, false},       {"CHANNEL_DISMISSED", 3, false}, {"TOKEN_EXPIRED", 4, false},
               {"DUPLICATE_LOGIN", 5, false}, {"", 6, false},             {"bye", 6, true}};
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(InteractiveEngineImpl::leaveReasonOf(c.reason), c.value) << c.reason;
    EXPECT_EQ(log.contains("Unrecognised leave reason from server: "), c.warns) << c.reason;
  }
}

}  // namespace
}  // namespace halvo
