#include "app/core/trust_store.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_config.h"
#include "app/core/json.h"
#include "app/core/trust_scope.h"
#include "platform/registry_store.h"
#include "platform/sealing.h"
#include "tests/app/core/core_test_support.h"
#include "tests/support/temp_known_folders.h"

namespace tvl {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherSecret(64, '7');

class TrustStoreTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    scope_ = trustScopeFor("key-one", "https://account.example.com");
    other_scope_ = trustScopeFor("key-two", "https://account.example.com");
    ASSERT_EQ(platform::RegistryStore::open(platform::RegistryScope::kUser, &store_), 0);
  }
  void TearDown() override {
    store_.reset();
    setAccountSessionReader(nullptr);
    appConfig() = AppConfig();
    TempKnownFolders::TearDown();
  }

  std::string storedBlob(bool trusted, const std::string& peer) {
    platform::RegistryValue value;
    EXPECT_EQ(store_->getValue(trustKeyPath(scope_, trusted), peer, &value), 0);
    EXPECT_EQ(value.type, platform::RegistryType::kBinary);
    return value.data;
  }

  void putValue(bool trusted, const std::string& peer, platform::RegistryType type, const std::string& data) {
    ASSERT_EQ(store_->createKey(trustKeyPath(scope_, trusted)), 0);
    ASSERT_EQ(store_->setValue(trustKeyPath(scope_, trusted), peer, type, data), 0);
  }

  std::string scope_;
  std::string other_scope_;
  std::unique_ptr<platform::RegistryStore> store_;
};

TEST_F(TrustStoreTest, KeyPathsNameTheScopeAndTheStore) {
  EXPECT_EQ(trustKeyPath("abc", true), "SOFTWARE\\Halvo\\RemotePairing\\abc\\Trusted");
  EXPECT_EQ(trustKeyPath("abc", false), "SOFTWARE\\Halvo\\RemotePairing\\abc\\Paired");
}

TEST_F(TrustStoreTest, SecretsRoundTripSealedPerStoreAndPeer) {
  ASSERT_TRUE(writeTrustSecret(scope_, true, "controller-1", kSecret));
  ASSERT_TRUE(writeTrustSecret(scope_, false, "host-1", kOtherSecret));
  EXPECT_EQ(readTrustSecret(scope_, true, "controller-1"), kSecret);
  EXPECT_EQ(readTrustSecret(scope_, false, "host-1"), kOtherSecret);
  EXPECT_EQ(readTrustSecret(scope_, false, "controller-1"), "");
  EXPECT_EQ(readTrustSecret(scope_, true, "host-1"), "");

  // On disk: sealed with this account's key and the pairing description, never in the clear.
  std::string blob = storedBlob(true, "controller-1");
  EXPECT_EQ(blob.find(kSecret), std::string::npos);
  std::string plaintext;
  std::string description;
  ASSERT_EQ(platform::unseal(blob, "", platform::SealScope::kUser, &plaintext, &description), 0);
  EXPECT_EQ(plaintext, kSecret);
  EXPECT_EQ(description, "Halvo Remote pairing");

  // A second write replaces the first.
  ASSERT_TRUE(writeTrustSecret(scope_, true, "controller-1", kOtherSecret));
  EXPECT_EQ(readTrustSecret(scope_, true, "controller-1"), kOtherSecret);
}

TEST_F(TrustStoreTest, RefusesInvalidSecretsAndPeerIdsWithoutTouchingTheStore) {
  ASSERT_TRUE(writeTrustSecret(scope_, true, "peer", kSecret));
  std::string upper = kSecret;
  upper[10] = 'A';
  EXPECT_FALSE(writeTrustSecret(scope_, true, "peer", upper));
  EXPECT_FALSE(writeTrustSecret(scope_, true, "peer", kSecret.substr(1)));
  EXPECT_EQ(readTrustSecret(scope_, true, "peer"), kSecret);

  const std::vector<std::string> bad_ids = {"a.b", "", std::string(129, 'a'), "a\\b", "a|b"};
  for (const std::string& bad_id : bad_ids) {
    SCOPED_TRACE(bad_id);
    EXPECT_FALSE(writeTrustSecret(scope_, true, bad_id, kSecret));
    EXPECT_EQ(readTrustSecret(scope_, true, bad_id), "");
  }
  std::vector<platform::RegistryValueInfo> values;
  ASSERT_EQ(store_->enumerateValues(trustKeyPath(scope_, true), &values), 0);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "peer");
  ASSERT_TRUE(writeTrustSecret(scope_, true, std::string(128, 'a'), kSecret));
}

TEST_F(TrustStoreTest, ChangedOrForeignBlobsReadAsAbsentAndStayInPlace) {
  ASSERT_TRUE(writeTrustSecret(scope_, true, "peer", kSecret));
  const std::string blob = storedBlob(true, "peer");

  // Every single changed byte makes the record unusable.
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string changed = blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    putValue(true, "peer", platform::RegistryType::kBinary, changed);
    ASSERT_EQ(readTrustSecret(scope_, true, "peer"), "") << "byte " << i;
  }
  EXPECT_EQ(storedBlob(true, "peer").size(), blob.size());

  struct Case {
    const char* name;
    platform::RegistryType type;
    std::string data;
  };
  // Only root may use the machine key; other accounts skip that case.
  std::string machine_blob;
  const bool have_machine_key =
      platform::seal(kSecret, "", "Halvo Remote pairing", platform::SealScope::kMachine, &machine_blob) == 0;
  std::string other_account_blob;
  ASSERT_EQ(platform::seal(kSecret, "", "Halvo Remote pairing", platform::SealKey::userAt(home_ + "/.config"),
                           &other_account_blob),
            0);
  std::string with_entropy;
  ASSERT_EQ(platform::seal(kSecret, "entropy", "Halvo Remote pairing", platform::SealScope::kUser, &with_entropy), 0);
  std::string upper_plaintext;
  ASSERT_EQ(platform::seal(std::string(64, 'A'), "", "Halvo Remote pairing", platform::SealScope::kUser,
                           &upper_plaintext),
            0);
  std::string oversized = blob + std::string(2048, '\0');
  std::vector<Case> cases = {
      {"sealed with another account's key", platform::RegistryType::kBinary, other_account_blob},
      {"sealed with entropy", platform::RegistryType::kBinary, with_entropy},
      {"plaintext that is not lower-case hex", platform::RegistryType::kBinary, upper_plaintext},
      {"valid secret as REG_SZ", platform::RegistryType::kSz, kSecret},
      {"good blob as REG_SZ", platform::RegistryType::kSz, blob},
      {"over the reader's buffer", platform::RegistryType::kBinary, oversized},
      {"empty", platform::RegistryType::kBinary, ""},
  };
  if (have_machine_key) cases.push_back({"sealed with the machine key", platform::RegistryType::kBinary, machine_blob});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putValue(true, "peer", c.type, c.data);
    EXPECT_EQ(readTrustSecret(scope_, true, "peer"), "");
  }
  // The next pairing overwrites what was there.
  ASSERT_TRUE(writeTrustSecret(scope_, true, "peer", kSecret));
  EXPECT_EQ(readTrustSecret(scope_, true, "peer"), kSecret);
}

TEST_F(TrustStoreTest, ScopesPartitionTheSecrets) {
  ASSERT_TRUE(writeTrustSecret(scope_, true, "peer", kSecret));
  EXPECT_EQ(readTrustSecret(other_scope_, true, "peer"), "");
  ASSERT_TRUE(writeTrustSecret(other_scope_, true, "peer", kOtherSecret));
  EXPECT_EQ(readTrustSecret(scope_, true, "peer"), kSecret);
  EXPECT_EQ(readTrustSecret(other_scope_, true, "peer"), kOtherSecret);
}

TEST_F(TrustStoreTest, ClearingRemovesBothStoresOfTheScopeOnly) {
  ASSERT_TRUE(writeTrustSecret(scope_, true, "controller", kSecret));
  ASSERT_TRUE(writeTrustSecret(scope_, false, "host", kSecret));
  ASSERT_EQ(store_->createKey(trustKeyPath(scope_, true) + "\\Nested"), 0);
  ASSERT_TRUE(writeTrustSecret(other_scope_, true, "controller", kOtherSecret));

  EXPECT_TRUE(clearTrustStore(scope_));
  EXPECT_FALSE(store_->keyExists(trustKeyPath(scope_, true)));
  EXPECT_FALSE(store_->keyExists(trustKeyPath(scope_, false)));
  EXPECT_EQ(readTrustSecret(scope_, true, "controller"), "");
  EXPECT_EQ(readTrustSecret(scope_, false, "host"), "");
  EXPECT_EQ(readTrustSecret(other_scope_, true, "controller"), kOtherSecret);

  // Nothing left to clear, or a scope that never had stores, still counts as cleared.
  EXPECT_TRUE(clearTrustStore(scope_));
  EXPECT_TRUE(clearTrustStore(trustScopeFor("never", "used")));
  // Only one of the two stores present.
  ASSERT_TRUE(writeTrustSecret(scope_, false, "host", kSecret));
  EXPECT_TRUE(clearTrustStore(scope_));
  EXPECT_FALSE(store_->keyExists(trustKeyPath(scope_, false)));
}

TEST_F(TrustStoreTest, EmptyScopeReadsAndWritesNothing) {
  EXPECT_FALSE(writeTrustSecret("", true, "peer", kSecret));
  EXPECT_EQ(readTrustSecret("", true, "peer"), "");
  EXPECT_FALSE(clearTrustStore(""));
}

TEST_F(TrustStoreTest, ScopeIsTheHmacOfTheBaseUrlKeyedWithTheAccountsApiKey) {
  appConfig().apiBaseUrl = "https://account.example.com";
  // No account client: an empty key.
  EXPECT_EQ(trustScope(), tvl_test::independentHmacSha256Hex("", "https://account.example.com"));

  std::optional<Json> session;
  setAccountSessionReader([&] { return session; });
  EXPECT_EQ(trustScope(), tvl_test::independentHmacSha256Hex("", "https://account.example.com"));
  session = Json::parse("{\"signaling\":{\"api_key\":42}}");
  EXPECT_EQ(trustScope(), tvl_test::independentHmacSha256Hex("", "https://account.example.com"));
  session = Json::parse("{\"signaling\":{\"api_key\":\"k-123\"}}");
  const std::string scope = trustScope();
  EXPECT_EQ(scope, tvl_test::independentHmacSha256Hex("k-123", "https://account.example.com"));

  appConfig().apiBaseUrl = "https://other.example.com";
  EXPECT_NE(trustScope(), scope);
}

TEST_F(TrustStoreTest, TrustedDeviceIdsListValidBinaryValuesOfTheCurrentScope) {
  appConfig().apiBaseUrl = "https://account.example.com";
  Json session = Json::parse("{\"signaling\":{\"api_key\":\"key-one\"}}");
  setAccountSessionReader([&]() -> std::optional<Json> { return session; });
  ASSERT_EQ(trustScope(), scope_);
  EXPECT_TRUE(trustedDeviceIds().empty());

  ASSERT_TRUE(writeTrustSecret(scope_, true, "zeta", kSecret));
  ASSERT_TRUE(writeTrustSecret(scope_, true, "alpha-1", kSecret));
  putValue(true, "with.dot", platform::RegistryType::kBinary, "x");
  putValue(true, std::string(129, 'a'), platform::RegistryType::kBinary, "x");
  putValue(true, "text-value", platform::RegistryType::kSz, kSecret);
  ASSERT_TRUE(writeTrustSecret(scope_, true, "Last_one", kSecret));
  ASSERT_TRUE(writeTrustSecret(scope_, false, "paired-host", kSecret));

  const std::vector<std::string> expected = {"zeta", "alpha-1", "Last_one"};
  EXPECT_EQ(trustedDeviceIds(), expected);
  EXPECT_EQ(listTrustedControllers(), expected);

  // Another account sees none of them.
  session = Json::parse("{\"signaling\":{\"api_key\":\"key-two\"}}");
  EXPECT_TRUE(trustedDeviceIds().empty());
}

}  // namespace
}  // namespace tvl
