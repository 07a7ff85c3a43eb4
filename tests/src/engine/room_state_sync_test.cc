/*
 * Feeds scripted server messages to RoomStateSync and compares the exact delegate calls that each
 * one causes. A JOIN_OK payload seeds the members, epoch and version; updates, snapshots and PONGs
 * then go through their handlers while a recording delegate turns every callback into a line of
 * text. State carries over between the steps of a sequence, so an expectation depends on the steps
 * before it. Two smaller tests check when start() turns syncing on and how it rewrites the
 * participants in the message it is given.
 */
#include "engine/room_state_sync.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

using nlohmann::json;

// Flattens delegate calls to strings, so one vector comparison checks their order, their arguments
// and that nothing else was called. The json type dumps object keys in alphabetical order, so
// expected records must be written that way even when the message has another order.
class Recorder final : public RoomStateSync::Delegate {
 public:
  void replayJoin(const std::string& userId, const json& record) override {
    events.push_back("join " + userId + " " + record.dump());
  }
  void replayLeave(const std::string& userId, const std::string& reason) override {
    // An empty reason adds no trailing blank: "leave b" has no reason, "leave c KICKED" has one.
    events.push_back("leave " + userId + (reason.empty() ? "" : " " + reason));
  }
  void memberControl(const std::string& userId, const std::string& payload) override {
    events.push_back("control " + userId + " " + payload);
  }
  bool sendRoomSync(const std::string& epoch, int64_t needVer, bool fresh) override {
    events.push_back("sync " + epoch + " " + std::to_string(needVer) + (fresh ? " fresh" : ""));
    // Reports success every time; the outcome of the request arrives separately, through a "done"
    // step.
    return true;
  }
  std::vector<std::string> events;
};

// One step of a sequence: a message of `type` with `payload`, or "done <code>" for the outcome of
// the outstanding ROOM_SYNC, and exactly the delegate calls it must cause.
struct Step {
  std::string type;
  std::string payload;
  // Empty means that the step must cause no call at all.
  std::vector<std::string> expected;
};

struct Sequence {
  const char* name;
  std::string joinOk;  // JOIN_OK payload
  std::vector<Step> steps;
  int64_t finalVersion;
};

// The starting record of member b. Its presenceVer 4 and connectionId c1 are what later events and
// snapshots are matched against, and its disabled camera lets a later change show up as a CONTROL.
const char kMember4[] =
    R"({"userId":"b","connectionId":"c1","presenceVer":4,"videoDeclared":true,"videoEnabled":false,"videoOffReason":"user","videoSource":"camera"})";

std::vector<Sequence> sequences() {
  // Version 4 makes 5 the next event in order. "me" is the local user passed to start(), so it
  // never appears as a member in the calls.
  const std::string joinOk = std::string(R"({"roomSync":2,"roomEpoch":"e1","roomVer":4,"participants":[)") + kMember4 +
                             R"(,{"userId":"me"}]})";
  // In the first sequence, 5 is applied before 7 although it comes second, and 7 waits because 6
  // is missing, which asks for a sync up to 7. Event 9 waits too, without a second request. When 6
  // arrives, 7 follows at once. Of the two events numbered 8 the later one wins, 3 is too old, and
  // 8 then releases 9, which is the final version.
  return {
      {"events in order, out of order and with a gap",
       joinOk,
       {
           {"ROOM_UPDATE", R"({"roomEpoch":"e1","events":[{"ver":7,"type":"JOIN","userId":"d"},{"ver":5,"type":"JOIN","userId":"c"}]})",
            {R"(join c {"userId":"c"})", "sync e1 7"}},
           // A second gap before the snapshot request completes asks for nothing.
           {"ROOM_UPDATE", R"({"events":[{"ver":9,"type":"JOIN","userId":"f"}]})", {}},
           {"ROOM_UPDATE", R"({"events":[{"ver":6,"type":"LEAVE","userId":"c","reason":"KICKED"}]})",
            {"leave c KICKED", R"(join d {"userId":"d"})"}},
           {"done", "0", {}},
           {"ROOM_UPDATE", R"({"events":[{"ver":8,"type":"JOIN","userId":"e"},{"ver":8,"type":"JOIN","userId":"e2"},{"ver":3,"type":"JOIN","userId":"old"}]})",
            {R"(join e2 {"userId":"e2"})", R"(join f {"userId":"f"})"}},
       },
       9},
      {"epoch change drops the update and asks for a fresh snapshot",
       joinOk,
       {
           {"ROOM_UPDATE", R"({"roomEpoch":"e2","events":[{"ver":5,"type":"JOIN","userId":"c"}]})", {"sync e1 0 fresh"}},
           {"ROOM_SNAPSHOT",
            R"({"roomEpoch":"e2","roomVer":1,"participants":[{"userId":"c","presenceVer":1},{"userId":"me"}]})",
            {"leave b", R"(join c {"presenceVer":1,"userId":"c"})"}},
           // The old epoch's events at or below the new version are dropped.
           {"ROOM_UPDATE", R"({"roomEpoch":"e2","events":[{"ver":1,"type":"JOIN","userId":"x"},{"ver":2,"type":"LEAVE","userId":"c","presenceVer":1}]})",
            {"leave c"}},
       },
       2},
      {"snapshot reconciles: stale one ignored, new presence rejoins, changed groups become CONTROL",
       joinOk,
       {
           {"ROOM_SNAPSHOT", R"({"roomEpoch":"e1","roomVer":4,"participants":[]})", {}},
           {"ROOM_SNAPSHOT",
            R"({"roomEpoch":"e1","roomVer":6,"participants":[{"userId":"b","connectionId":"c1","presenceVer":4,"videoVer":2,"videoDeclared":true,"videoEnabled":true,"videoSource":"screen","audioVer":0},{"userId":"n","connectionId":"x"}]})",
            {R"(control b {"video":true,"videoSource":"screen"})", R"(join n {"connectionId":"x","userId":"n"})"}},
           {"ROOM_SNAPSHOT", R"({"roomEpoch":"e1","roomVer":7,"participants":[{"userId":"b","connectionId":"c2","presenceVer":4},{"userId":"n","connectionId":"x"},{"userId":"n","connectionId":"y"}]})",
            {R"(join b {"connectionId":"c2","presenceVer":4,"userId":"b"})",
             R"(join n {"connectionId":"y","userId":"n"})"}},
       },
       7},
      {"PONG ahead twice asks for a snapshot; once does not",
       joinOk,
       {
           {"PONG", R"({"roomVer":9})", {}},
           {"PONG", R"({"roomVer":9})", {"sync e1 9"}},
           {"done", "-1", {}},
           {"PONG", R"({"roomVer":4})", {}},
           {"PONG", R"({"roomVer":10})", {}},
           {"PONG", R"({"roomVer":"11"})", {}},
           {"PONG", R"({"roomVer":11,"roomEpoch":"e9"})", {"sync e1 0 fresh"}},
       },
       4},
      {"LEAVE of an older presence and STATE events",
       joinOk,
       {
           {"ROOM_UPDATE", R"({"events":[{"ver":5,"type":"LEAVE","userId":"b","presenceVer":3}]})", {}},
           {"ROOM_UPDATE",
            R"({"events":[{"ver":6,"type":"STATE","userId":"b","presenceVer":4,"groups":["video"],"videoEnabled":true}]})",
            {R"(control b {"video":true,"videoSource":"camera"})"}},
           {"ROOM_UPDATE", R"({"events":[{"ver":7,"type":"STATE","userId":"b","presenceVer":5,"groups":["audio"],"audioDeclared":true,"audioEnabled":true}]})",
            {}},
           {"ROOM_UPDATE", R"({"events":[{"ver":8,"type":"STATE","userId":"b","presenceVer":4,"groups":["audio","route",5],"audioEnabled":true}]})",
            {R"(join b {"connectionId":"c1","presenceVer":4,"userId":"b","videoDeclared":true,"videoEnabled":true,"videoSource":"camera"})"}},
           {"ROOM_UPDATE", R"({"events":[{"ver":9,"type":"STATE","userId":"zz","presenceVer":1,"groups":["audio"]}]})",
            {"sync e1 9"}},
       },
       9},
  };
}

TEST(RoomStateSyncTest, SequencesGiveExactlyTheExpectedEvents) {
  for (const Sequence& sequence : sequences()) {
    SCOPED_TRACE(sequence.name);
    // A new object for each sequence keeps versions, waiting events and an outstanding request
    // from leaking into the next one.
    RoomStateSync sync("conn");
    Recorder recorder;
    json joinOk = {{"type", "JOIN_OK"}, {"payload", json::parse(sequence.joinOk)}};
    ASSERT_TRUE(sync.start(true, "me", joinOk));
    int index = 0;
    for (const Step& step : sequence.steps) {
      SCOPED_TRACE("step " + std::to_string(index++) + " " + step.type + " " + step.payload);
      // Cleared for each step, so the comparison covers only the calls of this step.
      recorder.events.clear();
      if (step.type == "done") {
        // The payload is the completion code as decimal text. After "done -1" in the PONG
        // sequence, a later epoch mismatch sends a new request.
        sync.onSyncCompleted(std::stoi(step.payload), "x");
      } else if (step.type == "ROOM_UPDATE") {
        // An event can use up its version without any call: the LEAVE for presence 3 leaves b at
        // presence 4 in place, yet 6 follows 5 without a gap. A STATE for the unknown member zz
        // asks for a sync and still moves the version to 9.
        sync.onRoomUpdate(json::parse(step.payload), recorder);
      } else if (step.type == "ROOM_SNAPSHOT") {
        // A snapshot at the held version is ignored, even an empty one that would remove
        // everybody. A newer one is compared member by member: changed media on the same
        // connection gives a control, while connection c2 instead of c1 gives a join. In a new
        // epoch, version 1 is accepted over 4.
        sync.onRoomSnapshot(json::parse(step.payload), recorder);
      } else {
        // One PONG ahead of the held version asks for nothing; the second 9 against version 4
        // does. A PONG from another epoch asks for a fresh snapshot with needed version 0.
        sync.onPong(json::parse(step.payload), recorder);
      }
      EXPECT_EQ(recorder.events, step.expected);
    }
    EXPECT_EQ(sync.version(), sequence.finalVersion);
  }
}

TEST(RoomStateSyncTest, StartsOnlyForGroupJoinsThatAnnounceVersionTwo) {
  const struct {
    bool group;
    const char* payload;
    bool starts;
  } cases[] = {
      {true, R"({"roomSync":2,"roomVer":3})", true},
      {false, R"({"roomSync":2})", false},
      {true, R"({"roomSync":1})", false},
      {true, R"({"roomSync":"2"})", false},
      {true, R"({})", false},
  };
  for (const auto& c : cases) {
    RoomStateSync sync("conn");
    json message = {{"payload", json::parse(c.payload)}};
    EXPECT_EQ(sync.start(c.group, "me", message), c.starts) << c.payload;
    EXPECT_EQ(sync.enabled(), c.starts);
    Recorder recorder;
    // Version 4 directly follows the roomVer 3 of the starting case, so it is applied at once as
    // one join. An object that did not start must ignore it.
    sync.onRoomUpdate(json::parse(R"({"events":[{"ver":4,"type":"JOIN","userId":"x"}]})"), recorder);
    EXPECT_EQ(recorder.events.size(), c.starts ? 1u : 0u) << c.payload;
  }
}

TEST(RoomStateSyncTest, StartNormalisesParticipantsAndKeepsTheirRecords) {
  RoomStateSync sync("conn");
  json message = json::parse(
      R"({"payload":{"roomSync":2,"roomEpoch":"e","roomVer":1,"participants":[{"userId":"a","audioEnabled":true,"lowStream":true,"lowDeclared":true,"publishing":true},{"userId":""},{"userId":"me","audioEnabled":true}]}})");
  ASSERT_TRUE(sync.start(true, "me", message));
  // start() edits the caller's message in place. For "a", audioEnabled goes because no audio is
  // declared, and publishing goes too, while the declared low stream stays. The local user's
  // record is left untouched.
  EXPECT_EQ(message["payload"]["participants"][0].dump(),
            R"({"lowDeclared":true,"lowStream":true,"userId":"a"})");
  EXPECT_EQ(message["payload"]["participants"][2].dump(), R"({"audioEnabled":true,"userId":"me"})");
  // Neither the local user nor the entry with an empty userId becomes a member.
  EXPECT_EQ(sync.memberIds(), std::vector<std::string>{"a"});
  EXPECT_EQ(sync.epoch(), "e");
}

}  // namespace
}  // namespace halvo
