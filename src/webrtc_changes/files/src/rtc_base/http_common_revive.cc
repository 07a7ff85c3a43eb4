#include "rtc_base/http_common_revive.h"

#include <ctype.h>
#include <dlfcn.h>
#include <gssapi/gssapi.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "absl/strings/match.h"
#include "rtc_base/logging.h"
#include "rtc_base/message_digest.h"
#include "rtc_base/third_party/base64/base64.h"
#include "rtc_base/zero_memory.h"

namespace webrtc {
namespace revive {

namespace {

// Security status codes of the Negotiate/NTLM exchange, with their names.
constexpr struct {
  uint32_t code;
  const char* name;
} kStatusNames[] = {
    {0x00090312, "SEC_I_CONTINUE_NEEDED"},
    {0x00090313, "SEC_I_COMPLETE_NEEDED"},
    {0x00090314, "SEC_I_COMPLETE_AND_CONTINUE"},
    {0x00090317, "SEC_I_CONTEXT_EXPIRED"},
    {0x00090320, "SEC_I_INCOMPLETE_CREDENTIALS"},
    {0x00090321, "SEC_I_RENEGOTIATE"},
    {0x80090300, "SEC_E_INSUFFICIENT_MEMORY"},
    {0x80090301, "SEC_E_INVALID_HANDLE"},
    {0x80090302, "SEC_E_UNSUPPORTED_FUNCTION"},
    {0x80090303, "SEC_E_TARGET_UNKNOWN"},
    {0x80090304, "SEC_E_INTERNAL_ERROR"},
    {0x80090305, "SEC_E_SECPKG_NOT_FOUND"},
    {0x80090306, "SEC_E_NOT_OWNER"},
    {0x80090308, "SEC_E_INVALID_TOKEN"},
    {0x8009030C, "SEC_E_LOGON_DENIED"},
    {0x8009030D, "SEC_E_UNKNOWN_CREDENTIALS"},
    {0x8009030E, "SEC_E_NO_CREDENTIALS"},
    {0x80090311, "SEC_E_NO_AUTHENTICATING_AUTHORITY"},
    {0x80090318, "SEC_E_INCOMPLETE_MESSAGE"},
    {0x80090322, "SEC_E_WRONG_PRINCIPAL"},
    {0x80090325, "SEC_E_UNTRUSTED_ROOT"},
    {0x80090328, "SEC_E_CERT_EXPIRED"},
};

constexpr uint32_t kContinueNeeded = 0x00090312;
constexpr int kMaxNegotiateSteps = 10;

// GSSAPI major status to the exchange's status code.
int32_t StatusOfGss(OM_uint32 major) {
  if (major == GSS_S_COMPLETE)
    return 0;
  if (major == GSS_S_CONTINUE_NEEDED)
    return static_cast<int32_t>(kContinueNeeded);
  uint32_t code;
  switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_BAD_MECH: code = 0x80090305; break;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE: code = 0x80090303; break;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG: code = 0x80090308; break;
    case GSS_S_NO_CRED: code = 0x8009030E; break;
    case GSS_S_DEFECTIVE_CREDENTIAL: code = 0x8009030D; break;
    case GSS_S_CREDENTIALS_EXPIRED:
    case GSS_S_CONTEXT_EXPIRED: code = 0x00090317; break;
    case GSS_S_NO_CONTEXT: code = 0x80090301; break;
    case GSS_S_UNAUTHORIZED: code = 0x8009030C; break;
    case GSS_S_UNAVAILABLE: code = 0x80090302; break;
    default: code = 0x80090304; break;
  }
  return static_cast<int32_t>(code);
}

// The system's GSSAPI library, loaded on first use; absent when the library
// is not installed.
struct Gss {
  decltype(&gss_import_name) import_name;
  decltype(&gss_release_name) release_name;
  decltype(&gss_acquire_cred) acquire_cred;
  decltype(&gss_release_cred) release_cred;
  decltype(&gss_init_sec_context) init_sec_context;
  decltype(&gss_delete_sec_context) delete_sec_context;
  decltype(&gss_release_buffer) release_buffer;
  gss_OID nt_hostbased_service;
  gss_OID nt_user_name;

  static const Gss* Get() {
    static const Gss* gss = Load();
    return gss;
  }

 private:
  static const Gss* Load() {
    void* lib = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
      return nullptr;
    auto* g = new Gss;
    bool ok = true;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    sym(g->import_name, "gss_import_name");
    sym(g->release_name, "gss_release_name");
    sym(g->acquire_cred, "gss_acquire_cred");
    sym(g->release_cred, "gss_release_cred");
    sym(g->init_sec_context, "gss_init_sec_context");
    sym(g->delete_sec_context, "gss_delete_sec_context");
    sym(g->release_buffer, "gss_release_buffer");
    auto* hostbased = static_cast<gss_OID*>(
        dlsym(lib, "GSS_C_NT_HOSTBASED_SERVICE"));
    auto* user = static_cast<gss_OID*>(dlsym(lib, "GSS_C_NT_USER_NAME"));
    if (!ok || !hostbased || !user) {
      delete g;
      return nullptr;
    }
    g->nt_hostbased_service = *hostbased;
    g->nt_user_name = *user;
    return g;
  }
};

// SPNEGO and the NTLM mechanism of gss-ntlmssp.
gss_OID_desc kSpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kNtlmOid = {
    10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

class NegotiateAuthContext : public HttpAuthContext {
 public:
  NegotiateAuthContext(const std::string& auth,
                       gss_cred_id_t cred,
                       gss_ctx_id_t ctx)
      : HttpAuthContext(auth), cred(cred), ctx(ctx) {}
  ~NegotiateAuthContext() override {
    const Gss* gss = Gss::Get();
    OM_uint32 minor;
    if (gss && ctx != GSS_C_NO_CONTEXT)
      gss->delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (gss && cred != GSS_C_NO_CREDENTIAL)
      gss->release_cred(&minor, &cred);
  }

  gss_cred_id_t cred;
  gss_ctx_id_t ctx;
  size_t steps = 0;
  bool specified_credentials = false;
};

std::string HexOfRandomBytes(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)
    return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

bool HttpHasAttribute(const HttpAttributeList& attributes,
                      const std::string& name,
                      std::string* value) {
  for (const auto& a : attributes) {
    if (a.first == name) {
      if (value)
        *value = a.second;
      return true;
    }
  }
  return false;
}

bool IsStrictBase64(const std::string& s) {
  if (s.empty() || s.size() % 4 != 0)
    return false;
  for (char c : s) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' &&
        c != '=')
      return false;
  }
  return true;
}

HttpAuthResult Negotiate(const HttpAttributeList& args,
                         const std::string& scheme,
                         bool ntlm,
                         const rtc::SocketAddress& server,
                         const std::string& username,
                         HttpAuthContext*& context,
                         std::string& response) {
  const Gss* gss = Gss::Get();
  if (!gss) {
    RTC_LOG(LS_VERBOSE) << "No GSSAPI library for " << scheme;
    return kAuthIgnore;
  }
  // Host-based service name of the proxy.
  std::string host = server.hostname().empty() ? server.ipaddr().ToString()
                                               : server.hostname();
  std::string spn = "HTTP@" + host;
  if (spn.size() > 255)
    spn.resize(255);

  bool specify = !username.empty();
  size_t steps = 0;
  OM_uint32 minor = 0;
  gss_buffer_desc out_token = GSS_C_EMPTY_BUFFER;
  OM_uint32 major;

  if (context) {
    auto* neg = static_cast<NegotiateAuthContext*>(context);
    if (++neg->steps >= kMaxNegotiateSteps) {
      RTC_LOG(LS_WARNING) << "HttpAuthenticate (Negotiate) too many retries";
      return kAuthError;
    }
    std::string token;
    if (args.size() > 1 && IsStrictBase64(args[1].first) &&
        rtc::Base64::Decode(args[1].first, rtc::Base64::DO_STRICT, &token,
                            nullptr)) {
      gss_name_t target = GSS_C_NO_NAME;
      gss_buffer_desc name_buf = {spn.size(), const_cast<char*>(spn.data())};
      major = gss->import_name(&minor, &name_buf, gss->nt_hostbased_service,
                               &target);
      if (!GSS_ERROR(major)) {
        gss_buffer_desc in_token = {token.size(),
                                    const_cast<char*>(token.data())};
        major = gss->init_sec_context(
            &minor, neg->cred, &neg->ctx, target, ntlm ? &kNtlmOid : &kSpnegoOid,
            GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG |
                GSS_C_MUTUAL_FLAG,
            0, GSS_C_NO_CHANNEL_BINDINGS, &in_token, nullptr, &out_token,
            nullptr, nullptr);
        gss->release_name(&minor, &target);
      }
      if (GSS_ERROR(major)) {
        RTC_LOG(LS_ERROR) << "InitializeSecurityContext returned: "
                          << SecurityStatusName(StatusOfGss(major));
        gss->release_buffer(&minor, &out_token);
        return kAuthError;
      }
      std::string bytes(static_cast<const char*>(out_token.value),
                        out_token.length);
      gss->release_buffer(&minor, &out_token);
      response = scheme + " " + rtc::Base64::Encode(bytes);
      return kAuthResponse;
    }
    if (!neg->specified_credentials)
      return kAuthCredentials;
    // The proxy refused the named user: start again as the logged-on user.
    steps = neg->steps;
    delete context;
    context = nullptr;
    specify = false;
  }

  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  if (specify) {
    RTC_LOG(LS_VERBOSE) << "Negotiate protocol: Using specified credentials";
    // "DOMAIN\user" names the user of a domain; GSSAPI takes "user@DOMAIN".
    std::string user = username, domain;
    size_t slash = username.find('\\');
    if (slash != std::string::npos) {
      domain = username.substr(0, std::min<size_t>(slash, 15));
      user = username.substr(slash + 1);
    }
    if (user.size() > 255)
      user.resize(255);
    std::string principal = domain.empty() ? user : user + "@" + domain;
    gss_buffer_desc name_buf = {principal.size(),
                                const_cast<char*>(principal.data())};
    gss_name_t name = GSS_C_NO_NAME;
    major = gss->import_name(&minor, &name_buf, gss->nt_user_name, &name);
    if (!GSS_ERROR(major)) {
      gss_OID_set_desc mechs = {1, ntlm ? &kNtlmOid : &kSpnegoOid};
      major = gss->acquire_cred(&minor, name, GSS_C_INDEFINITE, &mechs,
                                GSS_C_INITIATE, &cred, nullptr, nullptr);
      gss->release_name(&minor, &name);
    }
    if (GSS_ERROR(major)) {
      RTC_LOG(LS_ERROR) << "AcquireCredentialsHandle error: "
                        << SecurityStatusName(StatusOfGss(major));
      return kAuthIgnore;
    }
  } else {
    RTC_LOG(LS_VERBOSE) << "Negotiate protocol: Using default credentials";
  }

  gss_name_t target = GSS_C_NO_NAME;
  gss_buffer_desc name_buf = {spn.size(), const_cast<char*>(spn.data())};
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  major = gss->import_name(&minor, &name_buf, gss->nt_hostbased_service,
                           &target);
  if (!GSS_ERROR(major)) {
    major = gss->init_sec_context(
        &minor, cred, &ctx, target, ntlm ? &kNtlmOid : &kSpnegoOid,
        GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG |
            GSS_C_MUTUAL_FLAG,
        0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out_token,
        nullptr, nullptr);
    gss->release_name(&minor, &target);
  }
  if (GSS_ERROR(major)) {
    RTC_LOG(LS_ERROR) << "InitializeSecurityContext returned: "
                      << SecurityStatusName(StatusOfGss(major));
    gss->release_buffer(&minor, &out_token);
    if (ctx != GSS_C_NO_CONTEXT)
      gss->delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL)
      gss->release_cred(&minor, &cred);
    return kAuthIgnore;
  }
  auto* neg = new NegotiateAuthContext(scheme, cred, ctx);
  neg->specified_credentials = specify;
  neg->steps = steps;
  context = neg;
  std::string bytes(static_cast<const char*>(out_token.value),
                    out_token.length);
  gss->release_buffer(&minor, &out_token);
  response = scheme + " " + rtc::Base64::Encode(bytes);
  return kAuthResponse;
}

}  // namespace

void ParseHttpAttributes(const char* data, size_t len, HttpAttributeList* out) {
  size_t pos = 0;
  while (true) {
    while (pos < len && isspace(static_cast<unsigned char>(data[pos])))
      ++pos;
    if (pos >= len)
      return;
    const size_t start = pos;
    while (pos < len && !isspace(static_cast<unsigned char>(data[pos]))) {
      if (data[pos] == '=' && pos + 1 < len && data[pos + 1] != '=' &&
          !isspace(static_cast<unsigned char>(data[pos + 1])))
        break;
      ++pos;
    }
    std::pair<std::string, std::string> attribute;
    attribute.first.assign(data + start, data + pos);
    if (pos < len && data[pos] == '=') {
      ++pos;
      if (pos < len && data[pos] == '"') {
        while (++pos < len) {
          if (data[pos] == '"') {
            ++pos;
            break;
          }
          if (data[pos] == '\\' && pos + 1 < len)
            ++pos;
          attribute.second.append(1, data[pos]);
        }
      } else {
        while (pos < len && !isspace(static_cast<unsigned char>(data[pos])) &&
               data[pos] != ',') {
          attribute.second.append(1, data[pos++]);
        }
      }
    }
    out->push_back(std::move(attribute));
    if (pos < len && data[pos] == ',')
      ++pos;
  }
}

std::string QuoteHttpString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string SecurityStatusName(int32_t status) {
  if (status == 0)
    return "No error";
  for (const auto& entry : kStatusNames) {
    if (entry.code == static_cast<uint32_t>(status))
      return entry.name;
  }
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%08x", static_cast<uint32_t>(status));
  return buf;
}

HttpAuthResult HttpAuthenticate(const char* challenge,
                                size_t len,
                                const rtc::SocketAddress& server,
                                const std::string& method,
                                const std::string& uri,
                                const std::string& username,
                                const CryptString& password,
                                HttpAuthContext*& context,
                                std::string& response,
                                std::string& auth_method) {
  HttpAttributeList args;
  ParseHttpAttributes(challenge, len, &args);
  auth_method = args.empty() ? std::string() : args[0].first;

  if (context && context->auth_method != auth_method)
    return kAuthIgnore;

  if (absl::EqualsIgnoreCase(auth_method, "basic")) {
    if (context || username.empty())
      return kAuthCredentials;
    context = new HttpAuthContext(auth_method);
    const size_t pass_len = password.GetLength();
    std::vector<char> buf(username.size() + pass_len + 2);
    memcpy(buf.data(), username.data(), username.size());
    buf[username.size()] = ':';
    password.CopyTo(buf.data() + username.size() + 1, true);
    std::string encoded = rtc::Base64::Encode(
        absl::string_view(buf.data(), username.size() + 1 + pass_len));
    rtc::ExplicitZeroMemory(buf.data(), buf.size());
    response = auth_method + " " + encoded;
    return kAuthResponse;
  }

  if (absl::EqualsIgnoreCase(auth_method, "digest")) {
    if (context || username.empty())
      return kAuthCredentials;
    context = new HttpAuthContext(auth_method);
    const std::string cnonce = HexOfRandomBytes(16);
    const std::string nc = "00000001";
    std::string realm, nonce, qop, opaque;
    HttpHasAttribute(args, "realm", &realm);
    HttpHasAttribute(args, "nonce", &nonce);
    const bool has_qop = HttpHasAttribute(args, "qop", &qop);
    const bool has_opaque = HttpHasAttribute(args, "opaque", &opaque);

    const size_t pass_len = password.GetLength();
    std::vector<char> a1(username.size() + realm.size() + pass_len + 3);
    std::string a1_prefix = username + ":" + realm + ":";
    memcpy(a1.data(), a1_prefix.data(), a1_prefix.size());
    password.CopyTo(a1.data() + a1_prefix.size(), true);
    const std::string ha1 =
        rtc::MD5(absl::string_view(a1.data(), a1_prefix.size() + pass_len));
    rtc::ExplicitZeroMemory(a1.data(), a1.size());
    const std::string ha2 = rtc::MD5(method + ":" + uri);

    std::string middle;
    if (has_qop) {
      qop = "auth";
      middle = nonce + ":" + nc + ":" + cnonce + ":" + qop;
    } else {
      middle = nonce;
    }
    const std::string digest = rtc::MD5(ha1 + ":" + middle + ":" + ha2);

    std::string out = auth_method;
    out += " username=" + QuoteHttpString(username);
    out += ", realm=" + QuoteHttpString(realm);
    out += ", nonce=" + QuoteHttpString(nonce);
    out += ", uri=" + QuoteHttpString(uri);
    if (has_qop) {
      out += ", qop=" + qop;
      out += ", nc=" + nc;
      out += ", cnonce=" + QuoteHttpString(cnonce);
    }
    out += ", response=\"" + digest + "\"";
    if (has_opaque)
      out += ", opaque=" + QuoteHttpString(opaque);
    response = out;
    return kAuthResponse;
  }

  const bool negotiate = absl::EqualsIgnoreCase(auth_method, "negotiate");
  const bool ntlm = absl::EqualsIgnoreCase(auth_method, "ntlm");
  if (negotiate || ntlm) {
    return Negotiate(args, auth_method, ntlm, server, username, context,
                     response);
  }
  return kAuthIgnore;
}

}  // namespace revive
}  // namespace webrtc
