// Answers to proxy authentication challenges: attribute parsing, Basic, Digest and the
// status-name table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc_base/http_common_revive.h"
#include "rtc_base/message_digest.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using webrtc::revive::HttpAuthContext;
using webrtc::revive::HttpAuthenticate;
using webrtc::revive::HttpAuthResult;

struct Answer {
  HttpAuthResult result;
  std::string response;
  std::string scheme;
};

Answer answer(const std::string& challenge, const std::string& user,
              HttpAuthContext*& context) {
  Answer a;
  a.result = HttpAuthenticate(challenge.data(), challenge.size(),
                              rtc::SocketAddress("proxy.test", 3128), "CONNECT", "/", user,
                              webrtc::revive::CryptString(), context, a.response, a.scheme);
  return a;
}

TEST(ProxyAuth, AttributesKeepBase64PaddingAndQuotedText) {
  struct Case {
    const char* text;
    webrtc::revive::HttpAttributeList attributes;
  } cases[] = {
      {" Basic realm=\"Squid proxy\"", {{"Basic", ""}, {"realm", "Squid proxy"}}},
      {"Negotiate YIIBhgYGKwYBBQUCoA==", {{"Negotiate", ""}, {"YIIBhgYGKwYBBQUCoA==", ""}}},
      {"Digest realm=\"a\\\"b\", nonce=abc, qop=\"auth,auth-int\"",
       {{"Digest", ""}, {"realm", "a\"b"}, {"nonce", "abc"}, {"qop", "auth,auth-int"}}},
      {"x=\"unterminated", {{"x", "unterminated"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    webrtc::revive::HttpAttributeList out;
    webrtc::revive::ParseHttpAttributes(c.text, strlen(c.text), &out);
    EXPECT_EQ(out, c.attributes);
  }
  EXPECT_EQ(webrtc::revive::QuoteHttpString("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(ProxyAuth, BasicSendsTheUserWithAnEmptyPasswordOnce) {
  HttpAuthContext* context = nullptr;
  Answer a = answer("Basic realm=\"proxy\"", "alice", context);
  EXPECT_EQ(a.result, webrtc::revive::kAuthResponse);
  EXPECT_EQ(a.scheme, "Basic");
  EXPECT_EQ(a.response, "Basic YWxpY2U6");  // "alice:"
  ASSERT_NE(context, nullptr);
  // A second Basic challenge means the proxy refused; another scheme is not for this context.
  EXPECT_EQ(answer("Basic realm=\"proxy\"", "alice", context).result,
            webrtc::revive::kAuthCredentials);
  Answer other = answer("NTLM", "alice", context);
  EXPECT_EQ(other.result, webrtc::revive::kAuthIgnore);
  EXPECT_EQ(other.scheme, "NTLM");
  delete context;

  context = nullptr;
  EXPECT_EQ(answer("basic realm=x", "", context).result, webrtc::revive::kAuthCredentials);
  EXPECT_EQ(context, nullptr);
  Answer bearer = answer("Bearer realm=x", "alice", context);
  EXPECT_EQ(bearer.result, webrtc::revive::kAuthIgnore);
  EXPECT_EQ(bearer.scheme, "Bearer");
}

std::string field(const std::string& response, const std::string& name) {
  size_t at = response.find(" " + name + "=");
  if (at == std::string::npos)
    return "";
  at += name.size() + 2;
  if (response[at] == '"') {
    size_t end = response.find('"', at + 1);
    return response.substr(at + 1, end - at - 1);
  }
  return response.substr(at, response.find(',', at) - at);
}

TEST(ProxyAuth, DigestAnswersWithAndWithoutQop) {
  const std::string md5_a1 = rtc::MD5("bob:squid:");
  const std::string md5_a2 = rtc::MD5("CONNECT:/");
  {
    HttpAuthContext* context = nullptr;
    Answer a = answer("Digest realm=\"squid\", nonce=\"n1\", qop=\"auth,auth-int\", opaque=\"op\"",
                      "bob", context);
    ASSERT_EQ(a.result, webrtc::revive::kAuthResponse);
    EXPECT_EQ(a.response.rfind("Digest username=\"bob\", realm=\"squid\", nonce=\"n1\", uri=\"/\", "
                               "qop=auth, nc=00000001, cnonce=\"", 0),
              0u)
        << a.response;
    const std::string cnonce = field(a.response, "cnonce");
    ASSERT_EQ(cnonce.size(), 32u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(field(a.response, "response"),
              rtc::MD5(md5_a1 + ":n1:00000001:" + cnonce + ":auth:" + md5_a2));
    EXPECT_EQ(field(a.response, "opaque"), "op");
    // A second challenge means the credentials were refused.
    EXPECT_EQ(answer("Digest realm=\"squid\", nonce=\"n2\"", "bob", context).result,
              webrtc::revive::kAuthCredentials);
    // The client nonce is not predictable from the clock.
    HttpAuthContext* again = nullptr;
    Answer b = answer("Digest realm=\"squid\", nonce=\"n1\", qop=auth", "bob", again);
    EXPECT_NE(field(b.response, "cnonce"), cnonce);
    delete context;
    delete again;
  }
  {
    HttpAuthContext* context = nullptr;
    Answer a = answer("Digest realm=\"squid\", nonce=\"n1\"", "bob", context);
    ASSERT_EQ(a.result, webrtc::revive::kAuthResponse);
    EXPECT_EQ(a.response.find("qop="), std::string::npos);
    EXPECT_EQ(a.response.find("cnonce="), std::string::npos);
    EXPECT_EQ(field(a.response, "response"), rtc::MD5(md5_a1 + ":n1:" + md5_a2));
    delete context;
  }
  {
    HttpAuthContext* context = nullptr;
    Answer a = answer("Digest realm=\"a\\\"b\", nonce=x", "bob", context);
    EXPECT_NE(a.response.find("realm=\"a\\\"b\""), std::string::npos) << a.response;
    delete context;
  }
}

TEST(ProxyAuth, StatusNames) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {{0, "No error"},
               {0x00090312, "SEC_I_CONTINUE_NEEDED"},
               {0x80090308, "SEC_E_INVALID_TOKEN"},
               {0x8009030E, "SEC_E_NO_CREDENTIALS"},
               {0x80090328, "SEC_E_CERT_EXPIRED"},
               {0x12345678, "0x12345678"}};
  for (const Case& c : cases)
    EXPECT_EQ(webrtc::revive::SecurityStatusName(static_cast<int32_t>(c.code)), c.name);
}

TEST(ProxyAuth, NegotiateWithoutCredentialsIsIgnored) {
  // No ticket cache and an empty Kerberos configuration: the mechanism cannot start, so the
  // challenge is passed over and the socket looks at the next one.
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("KRB5CCNAME", "FILE:" + dir.file("no-such-cache"));
  env.set("KRB5_CONFIG", dir.file("no-such-krb5.conf"));
  env.set("NTLM_USER_FILE", dir.file("no-such-users"));
  for (const char* scheme : {"Negotiate", "NTLM"}) {
    for (const char* user : {"", "EXAMPLE\\alice"}) {
      SCOPED_TRACE(std::string(scheme) + " as '" + user + "'");
      test_support::LogCapture log(rtc::LS_ERROR);
      HttpAuthContext* context = nullptr;
      Answer a = answer(scheme, user, context);
      EXPECT_EQ(a.result, webrtc::revive::kAuthIgnore);
      EXPECT_EQ(a.scheme, scheme);
      EXPECT_EQ(context, nullptr);
      EXPECT_TRUE(log.contains("AcquireCredentialsHandle error: SEC_") ||
                  log.contains("InitializeSecurityContext returned: SEC_"));
    }
  }
}

}  // namespace
