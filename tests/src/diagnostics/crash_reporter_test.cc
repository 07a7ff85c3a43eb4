/*
 * Checks what becomes of a crash after the run that had it: its files are picked up from the
 * pending folder, saved under report names, sealed or plain, pruned, and announced through a
 * marker file and a listener. The earlier tests call single steps of `CrashReporter` directly. The
 * later ones run the whole chain in a forked child, so that the state an installation leaves
 * behind dies with that child. The parent prepares the folders first and inspects them afterwards,
 * while exit codes tell which check in the child failed. `SealedReportTest` holds the private key
 * and opens what the reporter sealed.
 */
#include "diagnostics/crash_reporter.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <set>
#include <vector>

#include "diagnostics/crash_capture.h"
#include "gtest/gtest.h"
#include "internal/sdk_runtime.h"
#include "tests/support/child_process.h"
#include "tests/support/log_container_reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/src/diagnostics/test_config.h"

namespace halvo::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;

TEST(CrashReporterTest, RemoteSwitchReadsEveryKindOfValue) {
  struct Case {
    const char* name;
    json runtime;
    bool enabled;
  };
  // Only a recognised "off" value disables the capture: false, a number equal to zero, or one of
  // the off words in any case and without extra spaces. Everything else, even a missing or odd
  // value, means on. The switch is process-wide, so a row expecting true right after one expecting
  // false also shows that the value was set again and not just left over.
  const Case cases[] = {
      {"false", {{"crash_report_enabled", false}}, false},
      {"absent", json::object(), true},
      {"text off", {{"crash_report_enabled", "OFF"}}, false},
      {"null", {{"crash_report_enabled", nullptr}}, true},
      {"text no", {{"crash_report_enabled", "No"}}, false},
      {"other text", {{"crash_report_enabled", "disabled"}}, true},
      {"zero", {{"crash_report_enabled", 0}}, false},
      {"text off and space", {{"crash_report_enabled", "off "}}, true},
      {"fraction", {{"crash_report_enabled", 0.5}}, true},
      {"text 0", {{"crash_report_enabled", "0"}}, false},
      {"object", {{"crash_report_enabled", json::object()}}, true},
      {"zero as float", {{"crash_report_enabled", 0.0}}, false},
      {"true", {{"crash_report_enabled", true}}, true},
  };
  for (const Case& c : cases) {
    CrashReporter::applyRemoteConfig(c.runtime);
    EXPECT_EQ(CrashCapture::isEnabled(), c.enabled) << c.name;
  }
}

TEST(CrashReporterTest, OnlyAChangeIsLogged) {
  // The switch keeps its state between tests, so the count needs a known start. From on, the four
  // calls give on, off, off, on: two changes, hence one message of each kind.
  CrashCapture::setEnabled(true);
  test_support::LogCapture log;
  CrashReporter::applyRemoteConfig({{"crash_report_enabled", true}});
  CrashReporter::applyRemoteConfig({{"crash_report_enabled", false}});
  CrashReporter::applyRemoteConfig({{"crash_report_enabled", "false"}});
  CrashReporter::applyRemoteConfig(json::object());
  EXPECT_EQ(log.count("[Crash] crash reports disabled by platform", rtc::LS_WARNING), 1u);
  EXPECT_EQ(log.count("[Crash] crash reports enabled by platform", rtc::LS_WARNING), 1u);
}

// This relies on the test process never having installed the reporter itself; the tests that need
// an installation do it in forked children.
TEST(CrashReporterTest, WithoutAnInstalledDirectoryThereIsNoIncident) {
  int incidents = 0;
  CrashReporter::setIncidentListener({[&] { ++incidents; }, nullptr});
  EXPECT_FALSE(CrashReporter::pendingIncident().has_value());
  EXPECT_FALSE(CrashReporter::onReportsUploaded({"crash/x"}));
  EXPECT_EQ(CrashReporter::incidentMarkerPath(), "");
  EXPECT_EQ(incidents, 0);
  // The listener holds a reference to the local `incidents`, so it must be taken out before the
  // function returns.
  CrashReporter::setIncidentListener({});
}

TEST(CrashReporterTest, SummaryAndFieldsOfCrashTexts) {
  const std::string ours =
      "Crash Report v1\r\nLaunch Time (unix ms): 1700000000000\nCrash Time (unix ms): 1700000005000\n"
      "Kind: abort\nException Code: 0xE0000001\nException Address: 0x7f00\nThread Id: 12\n"
      "Module: libc.so.6 + 0x1234\nDump: written\n";
  EXPECT_EQ(summarizeCrashText(ours),
            "Kind: abort | Exception Code: 0xE0000001 | Exception Address: 0x7f00 | Module: libc.so.6 + 0x1234");
  EXPECT_EQ(readReportField(ours, "Crash Time (unix ms): "), 1700000005000);
  EXPECT_EQ(readReportField(ours, "Launch Time (unix ms): "), 1700000000000);

  const std::string apple =
      "Exception: EXC_BAD_ACCESS\r\nThread 3 Crashed:  worker\n0   lib    0x1   foo  +  1\n1 lib 0x2 bar\n"
      "2 lib 0x3 baz\n3 lib 0x4 qux\n4 lib 0x5 quux\n\nThread 4:\n";
  // The thread line keeps its double space, while runs of spaces inside the frame lines shrink to
  // one. Frame 4 is missing because the summary takes only the first four frames, 0 to 3.
  EXPECT_EQ(summarizeCrashText(apple),
            "Exception: EXC_BAD_ACCESS | Thread 3 Crashed:  worker | 0 lib 0x1 foo + 1 | 1 lib 0x2 bar | "
            "2 lib 0x3 baz | 3 lib 0x4 qux");
  EXPECT_EQ(summarizeCrashText("nothing here\n"), "(empty report)");

  struct Field {
    const char* text;
    int64_t value;
  };
  // The number may have spaces before it and other text after it, and the first matching line
  // wins, so the fourth row gives 9 and not 10. Text without digits, a value too large for 64 bits
  // and a missing line all give 0, which callers cannot tell from a real 0.
  const Field fields[] = {{"T: 42\n", 42},        {"T:   -7xyz\n", -7}, {"T: abc\n", 0},
                          {"x\nT: 9\nT: 10\n", 9}, {"T: 99999999999999999999\n", 0}, {"no line", 0}};
  for (const Field& f : fields) EXPECT_EQ(readReportField(f.text, "T: "), f.value) << f.text;
}

TEST(CrashReporterTest, ReportFileNames) {
  EXPECT_TRUE(CrashReporter::isReportFileName("tovrela_crash_20240105_093012_4242.txt"));
  EXPECT_TRUE(CrashReporter::isReportFileName("tovrela_crash_x"));
  EXPECT_FALSE(CrashReporter::isReportFileName("tovrela_crash_"));
  EXPECT_FALSE(CrashReporter::isReportFileName("tovrela_crash_x.dmp.tmp"));
  EXPECT_FALSE(CrashReporter::isReportFileName("incident.json"));
  EXPECT_EQ(CrashReporter::crashDirectory("/var/log/t"), "/var/log/t/crash");
  const std::string stem = CrashReporter::runStem();
  // The date takes 8 characters, the underscore 1 and the time 6, which makes 15; then come
  // another underscore and the process id. For 20240105_093012_4242 that is 15 + 1 + 4 = 20.
  EXPECT_EQ(stem.size(), 15 + 1 + std::to_string(getpid()).size()) << stem;
  EXPECT_EQ(stem.substr(15), "_" + std::to_string(getpid()));
}

TEST(CrashReporterTest, HeaderListsTheRunFacts) {
  const std::string header = CrashReporter::buildReportHeader();
  const char* lines[] = {"Crash Report v1\n", "SDK Version: 1.0.0\n", "App: ", "OS: Linux ", "Install Id: ",
                         "Process: ",         "Launch Time (unix ms): "};
  size_t at = 0;
  for (const char* line : lines) {
    // Each search starts where the last one matched, so a line that is present but out of order
    // fails too.
    const size_t found = header.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << header;
    at = found;
  }
  EXPECT_NE(header.find(" [" + std::to_string(getpid()) + "]\n"), std::string::npos) << header;
  // The bound also catches a wrong unit: a present-day time in seconds has ten digits and would
  // fall far below it.
  EXPECT_GT(readReportField(header, "Launch Time (unix ms): "), 1600000000000);
}

// A new RSA key pair of `bits` bits; null on failure.
EVP_PKEY* makeRsaKey(int bits) {
  // The caller owns the returned key and must release it with `EVP_PKEY_free`; the context is
  // released here whether or not the generation worked.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 ||
      EVP_PKEY_keygen(ctx, &key) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// An RSA public key that loads but is too short to wrap a 32-byte session key with OAEP (SHA-1).
std::string tooShortKeyPem() {
  // 512 bits are 64 bytes, and OAEP with SHA-1 uses 2 * 20 + 2 = 42 of them. The 22 left cannot
  // take a 32-byte key.
  EVP_PKEY* key = makeRsaKey(512);
  if (key == nullptr) return std::string();
  std::string pem = test_support::publicKeyPem(key);
  EVP_PKEY_free(key);
  return pem;
}

// A key pair for this test run; the reader below plays the holder of the private half.
class SealedReportTest : public ::testing::Test {
 protected:
  // Generating a 2048-bit key is slow, so one pair serves the whole suite. The fatal assertion
  // comes before the export, which needs a key to work on.
  static void SetUpTestSuite() {
    key_ = makeRsaKey(2048);
    ASSERT_NE(key_, nullptr);
    pem_ = test_support::publicKeyPem(key_);
  }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  // The plain text of a sealed file; nullopt when it does not open or a record fails.
  static std::optional<std::string> unseal(const std::string& file) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.data());
    // The fixed start is 7 bytes: the four letters, a version byte that must be 1, and the length
    // of the wrapped session key with its low byte first. For a 2048-bit key that length is 256,
    // stored as 0x00 0x01.
    if (file.size() < 7 || file.compare(0, 4, "KLOG") != 0 || p[4] != 1) return std::nullopt;
    const size_t wrapped = p[5] | (p[6] << 8);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    uint8_t sessionKey[512];
    size_t keySize = sizeof(sessionKey);
    // Both digests are set to SHA-1 because OAEP only opens with the same hash and mask settings
    // it was wrapped with. A result of any size but 32 bytes is refused, since AES-256 needs
    // exactly that.
    const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1 &&
                    EVP_PKEY_decrypt(ctx, sessionKey, &keySize, p + 7, wrapped) == 1 && keySize == 32;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    std::string plain;
    // The rest of the file is a row of records: a 4-byte length with its low byte first, a 12-byte
    // nonce, a 16-byte tag, then the ciphertext. The length counts all but itself, so it is at
    // least 28. A record with 100 bytes of text has length 128, and the next one starts 132 bytes
    // further on.
    size_t at = 7 + wrapped;
    while (at + 4 <= file.size()) {
      const uint32_t length = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
      if (length < 28 || at + 4 + length > file.size()) return std::nullopt;
      const uint8_t* nonce = p + at + 4;
      const int size = static_cast<int>(length - 28);
      std::string out(static_cast<size_t>(size), '\0');
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      int written = 0;
      int last = 0;
      // The cipher is chosen first, then key and nonce are given; 12 bytes is the default nonce
      // length for GCM, so it needs no setting. The tag must be set before the final call, which
      // succeeds only if the tag matches the decrypted data.
      const bool good = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                        EVP_DecryptInit_ex(c, nullptr, nullptr, sessionKey, nonce) == 1 &&
                        EVP_DecryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &written, nonce + 28, size) == 1 &&
                        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(nonce + 12)) == 1 &&
                        EVP_DecryptFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + written, &last) == 1;
      EVP_CIPHER_CTX_free(c);
      if (!good) return std::nullopt;
      // Text is added only once its record has passed the tag check, so altered bytes never reach
      // the result.
      plain += out;
      at += 4 + length;
    }
    return plain;
  }

  static EVP_PKEY* key_;
  static std::string pem_;
};
EVP_PKEY* SealedReportTest::key_ = nullptr;
std::string SealedReportTest::pem_;

TEST_F(SealedReportTest, SavedReportsDecryptToThePendingBytes) {
  TempDir dir("crash-reporter");
  std::string big(1536 * 1024, '\0');
  // The `i / 1000` part shifts the pattern by one every 1000 bytes. With `i * 7` alone the content
  // would repeat every 256 bytes, and a lost or swapped block could go unnoticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  ASSERT_TRUE(dir.writeFile("big.dmp", big));
  ASSERT_TRUE(CrashReporter::saveReportFile(dir.file("big.dmp"), dir.file("saved.dmp"), pem_));
  const std::optional<std::string> plain = unseal(test_support::readFile(dir.file("saved.dmp")));
  ASSERT_TRUE(plain.has_value());
  // Comparing inside `EXPECT_TRUE` keeps a failure from printing 1.5 MiB of binary data twice.
  EXPECT_TRUE(*plain == big);

  // Without a key the report is the pending file byte for byte.
  ASSERT_TRUE(CrashReporter::saveReportFile(dir.file("big.dmp"), dir.file("plain.dmp"), ""));
  EXPECT_TRUE(test_support::readFile(dir.file("plain.dmp")) == big);

  // A rename onto a folder fails and leaves no temporary file.
  dir.makeSubdir("taken");
  EXPECT_FALSE(CrashReporter::saveReportFile(dir.file("big.dmp"), dir.file("taken"), pem_));
  EXPECT_FALSE(fs::exists(dir.file("taken.tmp")));
  EXPECT_FALSE(CrashReporter::saveReportFile(dir.file("missing"), dir.file("out"), pem_));
}

TEST(CrashReporterTest, AKeyThatCannotSealFailsTheSaveInsteadOfCopyingInTheClear) {
  const std::string weakPem = tooShortKeyPem();
  ASSERT_FALSE(weakPem.empty());
  TempDir dir("crash-reporter");
  ASSERT_TRUE(dir.writeFile("20250102_000000_8.dmp", "registers and stack"));
  // This key can be loaded but not used, so the reporter knows that sealing was wanted. Failing is
  // the only result that keeps the dump's content out of a readable file.
  EXPECT_FALSE(CrashReporter::saveReportFile(dir.file("20250102_000000_8.dmp"), dir.file("saved.dmp"), weakPem));
  EXPECT_FALSE(fs::exists(dir.file("saved.dmp")));
  EXPECT_FALSE(fs::exists(dir.file("saved.dmp.tmp")));
  // A text that is no key at all leaves the encryptor without one: the copy is plain, as with
  // encryption switched off.
  EXPECT_TRUE(CrashReporter::saveReportFile(dir.file("20250102_000000_8.dmp"), dir.file("plain.dmp"), "not a key"));
  EXPECT_EQ(test_support::readFile(dir.file("plain.dmp")), "registers and stack");
}

TEST(CrashReporterTest, APendingCrashThatCannotBeSavedIsTriedOnce) {
  const std::string weakPem = tooShortKeyPem();
  ASSERT_FALSE(weakPem.empty());
  TempDir log("crash-reporter");
  const std::string crash = log.file("crash");
  const std::string pending = crash + "/pending";
  fs::create_directories(pending);
  std::ofstream(pending + "/20250102_000000_8.txt") << "Crash Report v1\nKind: unhandled exception\n";
  std::ofstream(pending + "/20250102_000000_8.dmp") << "dump";
  // Both rounds work on the same folders. The first reports the crash once and a failed save
  // twice, for the text and for the dump, and still empties the pending folder; the second
  // therefore finds nothing and stays silent.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    test_support::LogCapture logs;
    CrashReporter::processPendingCrashes(crash, pending, "20990101_000000_1", weakPem);
    EXPECT_EQ(logs.count("[Crash] previous run crashed (20250102_000000_8)"), start == 0 ? 1u : 0u);
    EXPECT_EQ(logs.count("[Crash] failed to save report 20250102_000000_8."), start == 0 ? 2u : 0u);
    EXPECT_FALSE(logs.contains("[Crash] report saved"));
    EXPECT_TRUE(fs::is_empty(pending));
    for (const auto& entry : fs::directory_iterator(crash)) {
      EXPECT_FALSE(CrashReporter::isReportFileName(entry.path().filename().string())) << entry.path();
    }
  }
}

TEST(CrashReporterTest, PruningKeepsTheFiveNewestCrashes) {
  TempDir dir("crash-reporter");
  // Crashes are counted by stem and not by file: 7 crashes make 14 files, and the 10 files of days
  // 3 to 7 stay. The marker and the pending folder have no report names, so pruning must pass them
  // by.
  for (int i = 1; i <= 7; ++i) {
    const std::string stem = "2024010" + std::to_string(i) + "_000000_1";
    dir.writeFile("tovrela_crash_" + stem + ".txt", "t");
    dir.writeFile("tovrela_crash_" + stem + ".dmp", "d");
  }
  dir.writeFile("incident.json", "{}");
  dir.makeSubdir("pending");
  CrashReporter::pruneReports(dir.path());
  EXPECT_FALSE(fs::exists(dir.file("tovrela_crash_20240101_000000_1.txt")));
  EXPECT_FALSE(fs::exists(dir.file("tovrela_crash_20240102_000000_1.dmp")));
  for (int i = 3; i <= 7; ++i) {
    EXPECT_TRUE(fs::exists(dir.file("tovrela_crash_2024010" + std::to_string(i) + "_000000_1.txt"))) << i;
    EXPECT_TRUE(fs::exists(dir.file("tovrela_crash_2024010" + std::to_string(i) + "_000000_1.dmp"))) << i;
  }
  EXPECT_TRUE(fs::exists(dir.file("incident.json")));
  EXPECT_TRUE(fs::exists(dir.file("pending")));
}

// Moves the access and modification times of the file `seconds` into the past, so that a leftover
// looks old without any waiting.
void setAge(const std::string& path, int seconds) {
  const std::time_t then = std::time(nullptr) - seconds;
  utimbuf times{then, then};
  utime(path.c_str(), &times);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The crash time is the first argument, although the launch line comes first in the text.
std::string crashText(int64_t crashMs, int64_t launchMs) {
  return "Crash Report v1\nLaunch Time (unix ms): " + std::to_string(launchMs) +
         "\nCrash Time (unix ms): " + std::to_string(crashMs) +
         "\nKind: unhandled exception\nException Code: 0xC0000005\nModule: x + 0x1\nDump: written\n";
}

// Runs `body` in a fresh forked process that installed the reporter over `logDir` and waited for
// its processing of earlier crashes; the child's exit code.
int inFreshProcess(const std::string& logDir, const std::function<int()>& body) {
  const pid_t pid = test_support::forkChild([&] {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    CrashReporter::installOnce(logDir);
    // Without this wait `body` could look at the folders while earlier crashes are still being
    // processed.
    internal::SdkRuntime::instance().stopTaskGroup();
    return body();
  });
  return test_support::waitChild(pid);
}

TEST(CrashReporterTest, AFreshProcessSavesEarlierCrashesPrunesAndMarksTheNewest) {
  TempDir log("crash-reporter");
  const std::string crash = log.file("crash");
  const std::string pending = crash + "/pending";
  fs::create_directories(pending);
  const int64_t now = nowMs();

  // A real crash of an earlier run.
  const pid_t crashed = test_support::forkChild([&] {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    CrashCapture::install(pending, "20250101_000000_7",
                          "Crash Report v1\nLaunch Time (unix ms): " + std::to_string(now - 60000) + "\n");
    abort();
    return 0;
  });
  EXPECT_EQ(test_support::waitChild(crashed), 128 + SIGABRT);
  ASSERT_TRUE(fs::exists(pending + "/20250101_000000_7.dmp"));
  // An older crash with only a dump, one with a newer text, five saved ones, and leftovers.
  std::ofstream(pending + "/20240101_000000_1.dmp") << "dump only";
  // Its stem is later than that of the real crash, but its crash time is 100 seconds before `now`,
  // and the real one happens after `now`. The marker check below thus shows that the crash time
  // decides and not the name.
  std::ofstream(pending + "/20250102_000000_8.txt") << crashText(now - 100000, now - 500000);
  std::ofstream(pending + "/20250103_000000_9.txt") << crashText(now, now - 100);
  std::ofstream(pending + "/20250103_000000_9.dmp.tmp") << "still writing";
  std::ofstream(pending + "/20250104_000000_3.txt.tmp") << "abandoned";
  // At 11 minutes this temporary file counts as abandoned, while the fresh one of crash 9 counts
  // as still being written and holds that crash back.
  setAge(pending + "/20250104_000000_3.txt.tmp", 11 * 60);
  std::ofstream(pending + "/20250104_000000_3.dmp") << "finished dump";
  for (int i = 1; i <= 5; ++i) {
    std::ofstream(crash + "/tovrela_crash_2023010" + std::to_string(i) + "_000000_1.txt") << "old";
  }

  test_support::TempDir marker_check("crash-reporter-out");
  const int code = inFreshProcess(log.path(), [&] {
    // A forked child shares no memory with the parent, so it passes on what it saw through a file,
    // which the parent reads further down.
    const std::optional<CrashIncident> incident = CrashReporter::pendingIncident();
    if (!incident) return 10;
    std::ofstream(marker_check.file("incident")) << incident->file << " " << incident->ts << " " << incident->launchTs;
    return 0;
  });
  EXPECT_EQ(code, 0);

  // Crashes 7 and 8 were saved (sealed with the built-in key); 9 waits for its dump; the stale
  // temporary file of 3 went and its dump was saved.
  for (const char* name : {"20250101_000000_7.txt", "20250101_000000_7.dmp", "20250102_000000_8.txt",
                           "20250104_000000_3.dmp"}) {
    const std::string saved = test_support::readFile(crash + "/tovrela_crash_" + name);
    EXPECT_EQ(saved.substr(0, 4), "KLOG") << name;
    EXPECT_FALSE(fs::exists(pending + "/" + name)) << name;
  }
  EXPECT_TRUE(fs::exists(pending + "/20250103_000000_9.txt"));
  EXPECT_TRUE(fs::exists(pending + "/20250103_000000_9.dmp.tmp"));
  EXPECT_FALSE(fs::exists(pending + "/20250104_000000_3.txt.tmp"));
  // Five crashes remain: the oldest saved ones were pruned.
  std::set<std::string> keys;
  for (const auto& entry : fs::directory_iterator(crash)) {
    const std::string name = entry.path().filename().string();
    if (CrashReporter::isReportFileName(name)) {
      // "tovrela_crash_" has 14 characters, so this cuts out the stem up to the first dot:
      // "tovrela_crash_20250102_000000_8.txt" gives "20250102_000000_8". The set joins the text
      // and the dump of one crash into one entry.
      keys.insert(name.substr(14, name.find('.') - 14));
    }
  }
  // Five old and four newly saved crashes make nine. The four with the smallest stems, 20230101 to
  // 20230104, had to go.
  EXPECT_EQ(keys, (std::set<std::string>{"20230105_000000_1", "20240101_000000_1", "20250101_000000_7",
                                         "20250102_000000_8", "20250104_000000_3"}));
  // The newest text crash (the real one) is marked, with its launch time.
  const std::string seen = test_support::readFile(marker_check.file("incident"));
  EXPECT_EQ(seen.rfind("crash/tovrela_crash_20250101_000000_7.txt ", 0), 0u) << seen;
  EXPECT_NE(seen.find(" " + std::to_string(now - 60000)), std::string::npos) << seen;
  const json marker = json::parse(test_support::readFile(crash + "/incident.json"));
  // Parsing and writing the marker again gives the same bytes, so the file is compact JSON with
  // its keys in sorted order and nothing after it.
  EXPECT_EQ(marker.dump(), test_support::readFile(crash + "/incident.json"));
  EXPECT_EQ(marker["file"], "crash/tovrela_crash_20250101_000000_7.txt");
  EXPECT_EQ(marker["launchTs"], now - 60000);
  EXPECT_GE(marker["ts"].get<int64_t>(), now);
}

TEST(CrashReporterTest, WithEncryptionOffTheSavedTextIsThePendingText) {
  TempDir log("crash-reporter");
  fs::create_directories(log.file("crash/pending"));
  const std::string text = crashText(nowMs(), nowMs() - 10);
  std::ofstream(log.file("crash/pending/20250102_000000_8.txt")) << text;
  // The setting is made before the fork, so the child starts with encryption already off.
  TestConfig config(R"({"log":{"encrypt":false}})");
  const pid_t pid = test_support::forkChild([&] {
    CrashReporter::installOnce(log.path());
    internal::SdkRuntime::instance().stopTaskGroup();
    return 0;
  });
  EXPECT_EQ(test_support::waitChild(pid), 0);
  EXPECT_EQ(test_support::readFile(log.file("crash/tovrela_crash_20250102_000000_8.txt")), text);
}

TEST(CrashReporterTest, MarkerRulesInAFreshProcess) {
  TempDir log("crash-reporter");
  fs::create_directories(log.file("crash"));
  // The report has to exist, because a marker that names a missing file is removed, as the
  // "gone.txt" row below shows.
  std::ofstream(log.file("crash/tovrela_crash_a.txt")) << "report";
  const int64_t day = 86400000;
  const int64_t now = nowMs();
  const int code = inFreshProcess(log.path(), [&]() -> int {
    int incidents = 0;
    int cleared = 0;
    // Writes the marker file directly and so goes round the rule that a smaller time does not
    // replace a larger one. The rows below need this, as their times go back and forth.
    auto writeRaw = [&](const std::string& text) { std::ofstream(CrashReporter::incidentMarkerPath()) << text; };
    // Valid, and a listener registered now hears nothing (no incident was signalled).
    CrashReporter::setIncidentListener({[&] { ++incidents; }, [&] { ++cleared; }});
    CrashReporter::writeIncidentMarker(now, 0, "crash/tovrela_crash_a.txt");
    if (!CrashReporter::pendingIncident()) return 10;
    // A smaller ts keeps the marker; an equal one replaces it.
    CrashReporter::writeIncidentMarker(now - 1, 5, "crash/other.txt");
    if (CrashReporter::readIncidentMarker()->file != "crash/tovrela_crash_a.txt") return 11;
    CrashReporter::writeIncidentMarker(now, 6, "crash/tovrela_crash_a.txt");
    if (CrashReporter::readIncidentMarker()->launchTs != 6) return 12;
    // A backslash does not clear it; the exact name does.
    if (CrashReporter::onReportsUploaded({"crash\\tovrela_crash_a.txt"})) return 13;
    // The uploaded list may hold other names as well; one exact match is enough. The cleared
    // callback must have run once by now, so the refused name before it did not set it off.
    if (!CrashReporter::onReportsUploaded({"x", "crash/tovrela_crash_a.txt"}) || cleared != 1) return 14;
    if (fs::exists(CrashReporter::incidentMarkerPath())) return 15;
    // Expiry both ways, exactly seven days stays; fractions and missing reports remove it.
    struct Case {
      std::string text;
      bool stays;
    };
    // The third row lies one minute inside the seven days, so the time that passes between taking
    // `now` and the check cannot push it over the limit.
    const Case cases[] = {
        {R"({"incident":"NATIVE_CRASH","ts":)" + std::to_string(now - 8 * day) + R"(,"file":"crash/tovrela_crash_a.txt"})", false},
        {R"({"incident":"NATIVE_CRASH","ts":)" + std::to_string(now + 8 * day) + R"(,"file":"crash/tovrela_crash_a.txt"})", false},
        {R"({"incident":"NATIVE_CRASH","ts":)" + std::to_string(now - 7 * day + 60000) + R"(,"file":"crash/tovrela_crash_a.txt"})", true},
        {R"({"incident":"NATIVE_CRASH","ts":1.5,"file":"crash/tovrela_crash_a.txt"})", false},
        {R"({"incident":"NATIVE_CRASH","ts":)" + std::to_string(now) + R"(,"file":"crash/gone.txt"})", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
      writeRaw(c.text);
      // The order matters: asking for the incident is what removes a marker that is not valid, so
      // the file can be checked only afterwards.
      if (CrashReporter::pendingIncident().has_value() != c.stays) return 30;
      if (fs::exists(CrashReporter::incidentMarkerPath()) != c.stays) return 31;
    }
    // Writing a marker does not tell the listener; only the processing of a pending crash does.
    if (incidents != 0) return 40;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(CrashReporterTest, ListenerRegisteredAfterAnIncidentHearsOfItAtOnce) {
  TempDir log("crash-reporter");
  fs::create_directories(log.file("crash/pending"));
  std::ofstream(log.file("crash/pending/20250102_000000_8.txt")) << crashText(nowMs(), 1);
  const int code = inFreshProcess(log.path(), [] {
    int first = 0;
    int second = 0;
    CrashReporter::setIncidentListener({[&] { ++first; }, nullptr});
    CrashReporter::setIncidentListener({[&] { ++second; }, nullptr});
    // Each listener is told once, on registration. `first` staying at 1 shows that the incident is
    // not sent again to a listener that has been replaced.
    return first == 1 && second == 1 ? 0 : 10;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace halvo::diagnostics
