/*
 * Covers the record that QoE reporting sends, from its field list to its JSON form and its id. A
 * record keeps fixed members beside a QoeFieldList; toJsonFields merges the two and filters keys,
 * while qoeRecordIdInput lays out the bytes that computeQoeRecordId turns into a digest. The allow
 * list, the install id and the remote sample are shared across the process, so tests that change
 * them must allow for what earlier tests left behind.
 */
#include "qoe/qoe_record.h"

#include <memory>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_session.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace halvo::qoe {
namespace {

QoeRecord makeRecord(int32_t type, const std::string& sessionId, uint32_t seq) {
  QoeRecord record;
  record.type = type;
  record.sessionId = sessionId;
  record.seq = seq;
  return record;
}

TEST(GenerateUuidStringTest, GivesDistinctVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = generateUuidString();
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (size_t position : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[position], '-') << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    // The variant puts binary 10 at the top of this hex digit, which leaves 8, 9, a or b. Index 14
    // above holds the version digit.
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(QoeFieldListTest, SetKeepsPositionAndMergeCarriesCustomKeys) {
  QoeFieldList list;
  list.set("a", 1);
  list.set("b", "x");
  // Setting an existing key replaces its value in place, so the order follows the first insertion.
  list.set("a", 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.fields()[0].key, "a");
  EXPECT_EQ(std::get<int64_t>(list.fields()[0].value), 2);

  QoeFieldList other;
  other.setCustom("threadCount", QoeValue(int64_t{12}));
  other.set("b", "y");
  // A merge also keeps positions: b stays at index 1 with the new value. The custom mark travels
  // with threadCount.
  list.merge(other);
  EXPECT_TRUE(list.isCustom("threadCount"));
  EXPECT_FALSE(list.isCustom("b"));
  EXPECT_EQ(std::get<std::string>(*list.find("b")), "y");
  EXPECT_EQ(list.fields()[1].key, "b");
}

TEST(QoeCustomFieldAllowListTest, DeliveryReplacesTheWholeSet) {
  // Entries are trimmed and blank ones skipped, so two names remain; matching is case-sensitive.
  setQoeCustomFieldAllowList(" threadCount , rtt\t,,\r\n");
  EXPECT_EQ(qoeCustomFieldAllowListSize(), 2u);
  EXPECT_TRUE(isQoeCustomFieldAllowed("threadCount"));
  EXPECT_TRUE(isQoeCustomFieldAllowed("rtt"));
  EXPECT_FALSE(isQoeCustomFieldAllowed("RTT"));

  QoeRecord record = makeRecord(QOE_PERIOD_REPORT, "s", 1);
  record.fields.setCustom("threadCount", QoeValue(int64_t{7}));
  EXPECT_NE(record.toJsonFields().find("threadCount"), nullptr);

  // The list is consulted when toJsonFields runs, not when a field is set, so the same record now
  // loses threadCount. It also leaves the shared list empty for later tests.
  setQoeCustomFieldAllowList("");
  EXPECT_EQ(qoeCustomFieldAllowListSize(), 0u);
  EXPECT_FALSE(isQoeCustomFieldAllowed("threadCount"));
  EXPECT_EQ(record.toJsonFields().find("threadCount"), nullptr);
}

TEST(QoeRecordTest, JsonFieldsSkipReservedEmptyAndCallOnlyKeys) {
  QoeRecord record = makeRecord(QOE_EVENT, "s1", 4);
  record.ts = 99;
  record.sessionType = QOE_RTC_PUBLISH;
  record.eventType = "JOIN_SUCCESS";
  // A field cannot override a fixed member of the same name: seq comes out as 4, not 1000.
  record.fields.set("seq", 1000);
  record.fields.set("eventType", "OTHER");
  record.fields.set("roomId", "r1");
  record.fields.set("empty", QoeValue());
  record.fields.set("costMs", 5);
  QoeFieldList json = record.toJsonFields();
  std::vector<std::string> keys;
  for (const QoeField& field : json.fields()) keys.push_back(field.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "sessionId", "seq", "ts", "sessionType", "eventType", "costMs"}));
  EXPECT_EQ(std::get<int64_t>(*json.find("seq")), 4);
  EXPECT_EQ(std::get<std::string>(*json.find("eventType")), "JOIN_SUCCESS");

  // Of the session types tried here, roomId is written for RTC_CALL alone.
  record.sessionType = QOE_RTC_CALL;
  EXPECT_NE(record.toJsonFields().find("roomId"), nullptr);
  record.sessionType = QOE_INTERACTIVE_CALL;
  EXPECT_EQ(record.toJsonFields().find("roomId"), nullptr);

  record.eventType = "";
  EXPECT_EQ(record.toJsonFields().find("eventType"), nullptr);
}

TEST(QoeRecordTest, ErrorEventsAndFlushTriggers) {
  // The match takes the whole word, ignores case and applies only to QOE_EVENT records, so neither
  // ERRORS nor a period report named ERROR counts. A session end triggers a flush without being an
  // error.
  struct Case {
    int32_t type;
    const char* eventType;
    bool error;
    bool flush;
  } cases[] = {{QOE_EVENT, "ERROR", true, true},       {QOE_EVENT, "error", true, true},
               {QOE_EVENT, "Error", true, true},       {QOE_EVENT, "ERRORS", false, false},
               {QOE_PERIOD_REPORT, "ERROR", false, false}, {QOE_SESSION_END, nullptr, false, true}};
  for (const Case& c : cases) {
    QoeRecord record = makeRecord(c.type, "s", 0);
    if (c.eventType != nullptr) record.eventType = c.eventType;
    EXPECT_EQ(record.isErrorEvent(), c.error) << c.eventType;
    EXPECT_EQ(record.isFlushTrigger(), c.flush) << c.eventType;
  }
}

TEST(QoeRecordIdTest, WorkedExampleHasTheDocumentedInputAndDigest) {
  const QoeRecord record = makeRecord(QOE_SESSION_START, "s1", 0);
  const std::string input = qoeRecordIdInput("tovrela", "demo.exe", record);
  EXPECT_EQ(input.size(), 68u);
  EXPECT_EQ(input.substr(0, 13), "qoe-record-v2");
  // After the 13-byte tag, a text field is a 01 byte, a four-byte big-endian length and the text:
  // 1 + 4 + 7 = 12 bytes here. The explicit length is needed because the literal contains zero
  // bytes, which would otherwise end the string early.
  EXPECT_EQ(input.substr(13, 12), std::string("\x01\x00\x00\x00\x07tovrela", 12));
  // The fixed digest fails on any change to the byte layout, which would give existing records
  // different ids.
  EXPECT_EQ(computeQoeRecordId("tovrela", "demo.exe", record),
            "af18d73c039f0f7f794ad3bce2d7568ae0ea9bc2cf8772ceab6f3903a7e4afad");
}

TEST(QoeRecordIdTest, SequenceIsBigEndianAndPeerIdIsTrimmedAndComposed) {
  QoeRecord record = makeRecord(QOE_PERIOD_REPORT, "s2", 258);
  const std::string input = qoeRecordIdInput("tovrela", "demo.exe", record);
  // 258 is 0x00000102, so its two low bytes differ and a swapped byte order would show.
  EXPECT_NE(input.find(std::string("\x00\x00\x01\x02", 4)), std::string::npos);

  QoeRecord trimmed = makeRecord(QOE_EVENT, "s1", 1);
  trimmed.fields.set("peerUserId", " bob\t");
  QoeRecord plain = makeRecord(QOE_EVENT, "s1", 1);
  plain.fields.set("peerUserId", "bob");
  EXPECT_EQ(normalizeQoePeerId(trimmed), std::optional<std::string>("bob"));
  EXPECT_EQ(computeQoeRecordId("tovrela", "demo.exe", trimmed),
            "d79a2ec7fe548c4838b817102908acc6b133eb4fe08599eebcd982c615406fe6");
  // Trimming happens before hashing, so padding around a peer id does not change the record id.
  EXPECT_EQ(computeQoeRecordId("tovrela", "demo.exe", trimmed), computeQoeRecordId("tovrela", "demo.exe", plain));

  QoeRecord blank = makeRecord(QOE_EVENT, "s1", 1);
  blank.fields.set("peerUserId", "   ");
  EXPECT_FALSE(normalizeQoePeerId(blank).has_value());
  QoeRecord notText = makeRecord(QOE_EVENT, "s1", 1);
  // A value that is not text counts as no peer at all, the same as a blank one.
  notText.fields.set("peerUserId", 5);
  EXPECT_FALSE(normalizeQoePeerId(notText).has_value());

  QoeRecord decomposed = makeRecord(QOE_EVENT, "s1", 1);
  decomposed.fields.set("peerUserId", "Jose\xCC\x81");  // e + combining acute accent
  QoeRecord composed = makeRecord(QOE_EVENT, "s1", 1);
  composed.fields.set("peerUserId", "Jos\xC3\xA9");
  // The letter and its separate accent are composed into one character, bytes C3 A9, so both
  // spellings of a name normalize to the same peer id.
  EXPECT_EQ(normalizeQoePeerId(decomposed), std::optional<std::string>("Jos\xC3\xA9"));
  EXPECT_EQ(computeQoeRecordId("tovrela", "demo.exe", decomposed),
            "7a4f0d9ee548093a5ca29433ecbc84901b7a7042d72d8e54b5abe37708e0068e");

  QoeRecord invalid = makeRecord(QOE_EVENT, "s1", 1);
  // FF is never valid in UTF-8. The spaces are still trimmed, but the byte is kept rather than
  // replaced or the id dropped.
  invalid.fields.set("peerUserId", " a\xFF ");
  EXPECT_EQ(normalizeQoePeerId(invalid), std::optional<std::string>("a\xFF"));
}

TEST(QoeRecordIdTest, UnknownTypeHashesTheEmptyName) {
  const QoeRecord record = makeRecord(7, "s1", 0);
  EXPECT_EQ(qoeRecordTypeName(7), "");
  // The type name comes last, and an empty one still writes its 01 byte and a zero length instead
  // of being left out.
  EXPECT_EQ(qoeRecordIdInput("c", "p", record).substr(qoeRecordIdInput("c", "p", record).size() - 5),
            std::string("\x01\x00\x00\x00\x00", 5));
}

TEST(QoeNamesTest, SessionAndNetworkTypeTexts) {
  EXPECT_EQ(qoeSessionTypeName(0), "LIVE_PUSH");
  EXPECT_EQ(qoeSessionTypeName(9), "RTC_CALL");
  EXPECT_EQ(qoeSessionTypeName(10), "INTERACTIVE_CALL");
  // The session names end at 10; values on either side of the range give UNKNOWN.
  EXPECT_EQ(qoeSessionTypeName(11), "UNKNOWN");
  EXPECT_EQ(qoeSessionTypeName(-1), "UNKNOWN");
  EXPECT_EQ(qoeNetworkTypeName(3), "ETHERNET");
  EXPECT_EQ(qoeNetworkTypeName(0), "UNKNOWN");
  EXPECT_EQ(qoeNetworkTypeName(17), "UNKNOWN");
}

TEST(InstallIdTest, SetBeforeClaimThenRefusesAnotherAfterClaim) {
  resetInstallIdForTesting();
  test_support::TempDir home("qoe-install-id");
  // Pointing the data directory at a temporary folder keeps the test off the user's real files.
  // Declared after home, env is destroyed first, so the variable is restored before the folder
  // goes.
  test_support::ScopedEnv env("XDG_DATA_HOME", home.path());
  std::string error;
  EXPECT_EQ(setInstallId("  ab_c.1-2 \t", &error), 0);
  EXPECT_EQ(currentInstallId(internal::queryHostAppInfo()), "ab_c.1-2");
  // One character over the limit. A refused id returns 1 and leaves the earlier one in place, as
  // the claim below shows.
  EXPECT_EQ(setInstallId(std::string(129, 'a'), &error), 1);
  EXPECT_EQ(error, "install id must be 1-128 chars of [A-Za-z0-9._-]");
  EXPECT_EQ(setInstallId("", &error), 1);
  EXPECT_EQ(setInstallId("a/b", &error), 1);

  EXPECT_EQ(claimInstallId(internal::queryHostAppInfo()), "ab_c.1-2");
  // Claiming fixes the id: repeating the same value still returns 0, but a different one returns 2
  // and changes nothing.
  EXPECT_EQ(setInstallId("ab_c.1-2", &error), 0);
  EXPECT_EQ(setInstallId("other", &error), 2);
  EXPECT_EQ(error,
            "install id already in use by this session; set it before playback / publishing / any config fetch");
  EXPECT_EQ(claimInstallId(internal::queryHostAppInfo()), "ab_c.1-2");
  EXPECT_EQ(currentInstallId(internal::queryHostAppInfo()), "ab_c.1-2");
  resetInstallIdForTesting();
}

TEST(RemoteQoeSampleTest, EachDeliveryBumpsTheGeneration) {
  const RemoteQoeSample before = provideRemoteQoeSample();
  auto sample = std::make_shared<const nlohmann::json>(nlohmann::json{{"sampleRate", 0.5}});
  publishRemoteQoeSample(sample);
  RemoteQoeSample now = provideRemoteQoeSample();
  // Generations are compared with the earlier reading because the slot is shared and may already
  // have been published to. Withdrawing the sample with a null pointer counts as a delivery too,
  // hence + 2 below.
  EXPECT_EQ(now.generation, before.generation + 1);
  EXPECT_EQ(now.sample, sample);

  publishRemoteQoeSample(nullptr);
  now = provideRemoteQoeSample();
  EXPECT_EQ(now.generation, before.generation + 2);
  EXPECT_EQ(now.sample, nullptr);
}

}  // namespace
}  // namespace halvo::qoe
