#include "platform/account_password.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

struct Secret {
  std::string_view password;
};

// Answers every prompt for input with the password; messages get no answer.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  const Secret* secret = static_cast<const Secret*>(data);
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
    // PAM frees each answer; it gets a copy of its own.
    answers[i].resp = strndup(secret->password.data(), secret->password.size());
    if (!answers[i].resp) {
      for (int k = 0; k < i; ++k) {
        if (answers[k].resp) {
          explicit_bzero(answers[k].resp, strlen(answers[k].resp));
          free(answers[k].resp);
        }
      }
      free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

}  // namespace

std::optional<std::string> currentUserName() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name ||
      !found->pw_name[0]) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

bool checkAccountPassword(const std::string& service, const std::string& user, std::string_view password) {
  // A NUL would cut the copy PAM sees: such a password is never the account's.
  if (user.empty() || password.find('\0') != std::string_view::npos) return false;
  Secret secret{password};
  const struct pam_conv conversation = {&converse, &secret};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service.c_str(), user.c_str(), &conversation, &handle);
  if (rc != PAM_SUCCESS) return false;
  rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(handle, rc);
  return rc == PAM_SUCCESS;
}

}  // namespace platform
