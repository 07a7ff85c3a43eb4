/*
 * Encrypts log lines with LogEncryptor and reads the bytes back with a separate container reader
 * that holds the private key. fileHeader() has to come first: it supplies the wrapped key for the
 * records that follow and restarts their numbering. encryptRecord() then frames each line as
 * length, nonce, tag and ciphertext, and the tests append these to the header as a log file would
 * hold them. Damaged and shortened copies show what the reader refuses, and the last tests cover
 * the built-in public key and its configuration switch.
 */
#include "internal/log_encryptor.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/internal_config.h"
#include "tests/support/log_container_reader.h"
#include "tests/support/temp_known_folders.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

using ContainerReader = test_support::LogContainerReader;
using test_support::publicKeyPem;

void append(std::vector<uint8_t>& file, const std::vector<uint8_t>& bytes) {
  file.insert(file.end(), bytes.begin(), bytes.end());
}

// A key pair made for the test run only; the private half never leaves memory.
class LogEncryptorTest : public ::testing::Test {
 protected:
  // Generating an RSA key is slow, so the suite makes one pair and shares it. The tests only read
  // it, and it is freed after the last one.
  static void SetUpTestSuite() {
    testKey_ = EVP_RSA_gen(2048);
    ASSERT_NE(testKey_, nullptr);
    testPublicPem_ = publicKeyPem(testKey_);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(testKey_);
    testKey_ = nullptr;
  }

  static EVP_PKEY* testKey_;
  static std::string testPublicPem_;
};

EVP_PKEY* LogEncryptorTest::testKey_ = nullptr;
std::string LogEncryptorTest::testPublicPem_;

TEST_F(LogEncryptorTest, RecordsDecryptWithThePrivateKey) {
  LogEncryptor encryptor(testPublicPem_);
  std::vector<uint8_t> file = encryptor.fileHeader();
  // The header is 4 letters, one byte and a two-byte length, 7 in all, then the wrapped key. A
  // 2048-bit RSA key gives 2048 / 8 = 256 bytes.
  ASSERT_EQ(file.size(), 7u + 256u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "KLOG");
  EXPECT_EQ(file[4], 1);
  // The length is stored low byte first: 0 and 1 give 0 + 1 * 256 = 256.
  EXPECT_EQ(file[5] | (file[6] << 8), 256);

  // The explicit length keeps the leading NUL, which would otherwise end the string at once. The
  // blank after \xff also ends that hex escape.
  const std::string binary("\0\x01\xff line\n", 9);
  // Covers the edge cases of a line: empty, with bytes that are not text, and with 70000
  // characters, more than a 16-bit length could express.
  const std::vector<std::string> lines = {"[2024-01-01 10:00:00.000][INFO] started", "", binary,
                                          std::string(70000, 'x')};
  for (const std::string& line : lines) append(file, encryptor.encryptRecord(line));

  ContainerReader reader;
  ASSERT_TRUE(reader.open(testKey_, file));
  std::optional<std::vector<ContainerReader::Record>> records = reader.readAll();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ((*records)[i].plaintext, lines[i]);
    EXPECT_EQ((*records)[i].number, i);
  }
}

TEST_F(LogEncryptorTest, RecordFraming) {
  LogEncryptor encryptor(testPublicPem_);
  ASSERT_FALSE(encryptor.fileHeader().empty());

  const std::vector<uint8_t> empty = encryptor.encryptRecord("");
  // Even an empty line takes 4 length bytes, a 12-byte nonce and a 16-byte tag. The length field
  // does not count itself, so it holds 28.
  ASSERT_EQ(empty.size(), 32u);
  EXPECT_EQ(empty[0] | (empty[1] << 8) | (empty[2] << 16) | (empty[3] << 24), 28);

  const std::vector<uint8_t> second = encryptor.encryptRecord("hello");
  ASSERT_EQ(second.size(), 37u);
  EXPECT_EQ(second[0], 33);
  // The second record has number 1, which shows in the fifth nonce byte; the first has number 0
  // and a nonce of zeros. GCM must not see the same nonce twice under one key, and counting the
  // records ensures that.
  const std::vector<uint8_t> expectedNonce = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(second.begin() + 4, second.begin() + 16), expectedNonce);
  EXPECT_EQ(std::vector<uint8_t>(empty.begin() + 4, empty.begin() + 16), std::vector<uint8_t>(12, 0));
}

TEST_F(LogEncryptorTest, NewHeaderChangesTheKeyAndRestartsNumbering) {
  LogEncryptor encryptor(testPublicPem_);
  std::vector<uint8_t> first = encryptor.fileHeader();
  append(first, encryptor.encryptRecord("one"));
  append(first, encryptor.encryptRecord("two"));

  std::vector<uint8_t> second = encryptor.fileHeader();
  // Each of the two earlier records has 28 bytes of nonce and tag, 4 of length and 3 letters, so
  // without them the first file is as long as a bare header.
  ASSERT_EQ(second.size(), first.size() - 2 * (28 + 4 + 3));
  // Bytes 7 to 262 are the wrapped key. It has to change with each header, because numbering
  // starts again at 0 and the nonces repeat.
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 7, first.begin() + 263),
            std::vector<uint8_t>(second.begin() + 7, second.end()));
  append(second, encryptor.encryptRecord("three"));

  ContainerReader reader;
  ASSERT_TRUE(reader.open(testKey_, second));
  std::optional<std::vector<ContainerReader::Record>> records = reader.readAll();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].number, 0u);
  EXPECT_EQ((*records)[0].plaintext, "three");
}

TEST_F(LogEncryptorTest, AnyFlippedTagOrCiphertextByteFailsAuthentication) {
  LogEncryptor encryptor(testPublicPem_);
  // One header and one record serve every pass; each pass damages its own copy. The loop starts at
  // byte 4 because a changed length would break the framing instead of the authentication.
  const std::vector<uint8_t> header = encryptor.fileHeader();
  const std::vector<uint8_t> record = encryptor.encryptRecord("tamper me");
  // Nonce (4..15), tag (16..31) and ciphertext (32..) are all bound by GCM.
  for (size_t at = 4; at < record.size(); ++at) {
    std::vector<uint8_t> file = header;
    append(file, record);
    file[header.size() + at] ^= 0x01;
    ContainerReader reader;
    ASSERT_TRUE(reader.open(testKey_, file));
    // Starts as true, so the test also fails if the reader does not set it. The record is still
    // returned, as its framing is intact.
    bool authenticated = true;
    ASSERT_TRUE(reader.next(&authenticated).has_value());
    EXPECT_FALSE(authenticated) << "byte " << at;
  }
}

TEST_F(LogEncryptorTest, FlippedWrappedKeyDoesNotUnwrap) {
  LogEncryptor encryptor(testPublicPem_);
  std::vector<uint8_t> file = encryptor.fileHeader();
  // Skips the 7 leading bytes and lands inside the wrapped key, so the header still looks well
  // formed and only unwrapping can fail.
  file[7 + 100] ^= 0x80;
  ContainerReader reader;
  EXPECT_FALSE(reader.open(testKey_, file));
}

TEST_F(LogEncryptorTest, TruncatedLastRecordIsDroppedByTheReader) {
  LogEncryptor encryptor(testPublicPem_);
  std::vector<uint8_t> file = encryptor.fileHeader();
  append(file, encryptor.encryptRecord("kept"));
  const std::vector<uint8_t> last = encryptor.encryptRecord("cut short");
  // The length field promises 28 + 9 = 37 bytes but only 34 follow, as when writing stops in the
  // middle of a record. The complete record before it must still be readable.
  file.insert(file.end(), last.begin(), last.end() - 3);

  ContainerReader reader;
  ASSERT_TRUE(reader.open(testKey_, file));
  std::optional<std::vector<ContainerReader::Record>> records = reader.readAll();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].plaintext, "kept");
}

TEST_F(LogEncryptorTest, WithoutUsableKeyEverythingIsEmpty) {
  EVP_PKEY* ecKey = EVP_EC_gen("P-256");
  ASSERT_NE(ecKey, nullptr);
  const std::string ecPem = publicKeyPem(ecKey);
  EVP_PKEY_free(ecKey);

  // No text, a malformed PEM and a well-formed key of the wrong kind are all treated alike: the
  // results are empty.
  for (const std::string& pem : {std::string(), std::string("-----BEGIN PUBLIC KEY-----\nnot a key\n"), ecPem}) {
    LogEncryptor encryptor(pem);
    EXPECT_TRUE(encryptor.fileHeader().empty());
    EXPECT_TRUE(encryptor.encryptRecord("line").empty());
  }
}

TEST_F(LogEncryptorTest, NoRecordBeforeTheFirstHeader) {
  LogEncryptor encryptor(testPublicPem_);
  // There is no key until fileHeader() has been called, so the line gives no bytes, not even
  // unencrypted ones.
  EXPECT_TRUE(encryptor.encryptRecord("early").empty());
}

// The built-in key and its switch in the internal configuration, with the known folders moved into
// a temp tree so the machine's own files never count.
class LogEncryptionKeyPemTest : public test_support::TempKnownFolders {
 protected:
  void SetUp() override {
    TempKnownFolders::SetUp();
    // The configuration is one instance for the whole process. Its path is reset before and after
    // each test so that none inherits another's file, and only after the folders have been moved.
    InternalConfig::instance().setPath("");
  }
  void TearDown() override {
    InternalConfig::instance().setPath("");
    TempKnownFolders::TearDown();
  }

  void useConfig(const std::string& json) {
    const fs::path path = fs::path(root_) / "config.json";
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is handed over.
    std::ofstream(path) << json;
    InternalConfig::instance().setPath(path.string());
  }
};

TEST_F(LogEncryptionKeyPemTest, BuiltInKeyIsA2048BitRsaKey) {
  const std::string pem = logEncryptionKeyPem();
  // A 2048-bit RSA public key is 294 bytes, or 392 base64 characters on 7 lines. With line ends
  // that makes 399, plus 27 for the BEGIN line and 25 for the END line.
  EXPECT_EQ(pem.size(), 451u);
  LogEncryptor encryptor(pem);
  const std::vector<uint8_t> header = encryptor.fileHeader();
  ASSERT_EQ(header.size(), 7u + 256u);
  EXPECT_EQ(encryptor.encryptRecord("x").size(), 33u);
}

TEST_F(LogEncryptionKeyPemTest, OnlyAnExplicitFalseSwitchesEncryptionOff) {
  // The text "false" is not the boolean and leaves encryption on, as does a missing entry. Off is
  // expressed as an empty PEM, which in turn gives an empty header.
  const std::pair<const char*, bool> cases[] = {
      {R"({"log": {"encrypt": false}})", false},
      {R"({"log": {"encrypt": true}})", true},
      {R"({"log": {"encrypt": "false"}})", true},
      {R"({"log": {}})", true},
  };
  for (const auto& [json, encrypted] : cases) {
    useConfig(json);
    const std::string pem = logEncryptionKeyPem();
    EXPECT_EQ(!pem.empty(), encrypted) << json;
    EXPECT_EQ(!LogEncryptor(pem).fileHeader().empty(), encrypted) << json;
  }
}

}  // namespace
}  // namespace halvo
