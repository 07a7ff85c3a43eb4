/*
 * Exercises the record a call keeps of its channel, local user and participants, and the log lines
 * that its changes write. The tests call the session directly, with no engine or network, and read
 * the result back through its getters. Where logging matters, the capture is opened before the
 * session so that it sees each line from the start.
 */
#include "engine/call_session.h"

#include "gtest/gtest.h"
#include "tests/support/log_capture.h"

namespace halvo {
namespace {

// Fields not set here keep their defaults; the upsert test reads an untouched lowStream back as
// -1.
CallSession::Participant participant(const std::string& userId, const std::string& playUrl = "") {
  CallSession::Participant p;
  p.userId = userId;
  p.playUrl = playUrl;
  return p;
}

TEST(CallSessionTest, UpsertKeepsOneEntryWithTheLatestRecord) {
  test_support::LogCapture logs(rtc::LS_VERBOSE);
  CallSession session;
  session.initialize("room", "me", 1);
  session.upsertParticipant(participant("u1", "rtmp://a"));
  CallSession::Participant second = participant("u1", "rtmp://b");
  second.publishing = 1;
  second.flag2 = true;
  session.upsertParticipant(second);
  auto list = session.participants();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].playUrl, "rtmp://b");
  EXPECT_EQ(list[0].publishing, 1);
  EXPECT_EQ(list[0].lowStream, -1);
  EXPECT_TRUE(list[0].flag2);
  EXPECT_EQ(logs.count("Participant added: u1", rtc::LS_INFO), 1u);
  EXPECT_EQ(logs.count("Participant updated: u1"), 1u);
  // The update was counted once without a severity filter and must not be found at INFO, so only a
  // user's first upsert shows at that level.
  EXPECT_EQ(logs.count("Participant updated: u1", rtc::LS_INFO), 0u);
}

TEST(CallSessionTest, ListsParticipantsInByteOrder) {
  CallSession session;
  for (const char* id : {"bob", "Zed", "alice", "Alice"}) session.upsertParticipant(participant(id));
  std::vector<std::string> ids;
  for (const auto& p : session.participants()) ids.push_back(p.userId);
  // Uppercase letters have lower byte values than lowercase ones ('Z' is 90, 'a' is 97), so "Zed"
  // comes before "alice".
  EXPECT_EQ(ids, (std::vector<std::string>{"Alice", "Zed", "alice", "bob"}));
  ASSERT_TRUE(session.findParticipant("Zed"));
  EXPECT_FALSE(session.findParticipant("zed"));
}

TEST(CallSessionTest, RemovingAnUnknownUserChangesAndLogsNothing) {
  test_support::LogCapture logs(rtc::LS_VERBOSE);
  CallSession session;
  session.upsertParticipant(participant("u1"));
  session.removeParticipant("nobody");
  EXPECT_EQ(session.participants().size(), 1u);
  // This has to be checked before the real removal below, which writes the same prefix into the
  // same capture.
  EXPECT_FALSE(logs.contains("Participant removed"));
  session.removeParticipant("u1");
  EXPECT_TRUE(session.participants().empty());
  EXPECT_TRUE(logs.contains("Participant removed: u1"));
}

TEST(CallSessionTest, InitializeStartsFromAnEmptySessionAndResetKeepsTheType) {
  test_support::LogCapture logs(rtc::LS_VERBOSE);
  CallSession session;
  session.initialize("first", "me", 2);
  session.upsertParticipant(participant("u1"));
  session.setLocalRole("host");
  session.setPublishUrl("rtmp://secret/stream?token=abc");
  // The capture is verbose, so the URL's query must stay out of the log at every level.
  EXPECT_FALSE(logs.contains("token=abc"));
  // There is no reset() in between: initialize() itself must drop the first channel's
  // participants, role and URL.
  session.initialize("second", "me2", 1);
  EXPECT_TRUE(session.participants().empty());
  EXPECT_EQ(session.localRole(), "");
  EXPECT_EQ(session.publishUrl(), "");
  EXPECT_EQ(session.channelId(), "second");
  EXPECT_TRUE(logs.contains("CallSession initialized: channel=second, user=me2, type=1"));
  session.upsertParticipant(participant("u2"));
  session.reset();
  EXPECT_TRUE(session.participants().empty());
  EXPECT_EQ(session.channelId(), "");
  EXPECT_EQ(session.userId(), "");
  // The type is the one from the second initialize(), and it outlives the reset that empties both
  // ids.
  EXPECT_EQ(session.channelType(), 1);
  EXPECT_TRUE(logs.contains("CallSession reset"));
}

TEST(CallSessionTest, ChannelCallStateResetsToZero) {
  ChannelCallState state;
  EXPECT_EQ(state.state(), 0);
  EXPECT_FALSE(state.callback);
  state.setState(3);
  state.reset();
  EXPECT_EQ(state.state(), 0);
}

}  // namespace
}  // namespace halvo
