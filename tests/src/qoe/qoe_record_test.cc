#include "qoe/qoe_record.h"

#include <set>
#include <string>

#include "gtest/gtest.h"
#include "qoe/qoe_policy.h"
#include "qoe/qoe_session.h"

namespace halvo::qoe {
namespace {

TEST(GenerateUuidStringTest, GivesDistinctVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = generateUuidString();
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (size_t position : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[position], '-') << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(QoeCustomFieldAllowListTest, DeliveryReplacesTheWholeSet) {
  setQoeCustomFieldAllowList(" threadCount , rtt\t,,\r\n");
  EXPECT_EQ(qoeCustomFieldAllowListSize(), 2u);
  EXPECT_TRUE(isQoeCustomFieldAllowed("threadCount"));
  EXPECT_TRUE(isQoeCustomFieldAllowed("rtt"));
  EXPECT_FALSE(isQoeCustomFieldAllowed("RTT"));

  setQoeCustomFieldAllowList("");
  EXPECT_EQ(qoeCustomFieldAllowListSize(), 0u);
  EXPECT_FALSE(isQoeCustomFieldAllowed("threadCount"));
}

TEST(RemoteQoeSampleTest, EachDeliveryBumpsTheGeneration) {
  const RemoteQoeSample before = provideRemoteQoeSample();
  auto sample = std::make_shared<const nlohmann::json>(nlohmann::json{{"sampleRate", 0.5}});
  publishRemoteQoeSample(sample);
  RemoteQoeSample now = provideRemoteQoeSample();
  EXPECT_EQ(now.generation, before.generation + 1);
  EXPECT_EQ(now.sample, sample);

  publishRemoteQoeSample(nullptr);
  now = provideRemoteQoeSample();
  EXPECT_EQ(now.generation, before.generation + 2);
  EXPECT_EQ(now.sample, nullptr);
}

}  // namespace
}  // namespace halvo::qoe
