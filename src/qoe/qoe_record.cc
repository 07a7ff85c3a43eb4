#include "qoe/qoe_record.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace halvo::qoe {
namespace {

struct AllowList {
  std::mutex mutex;  // guards names
  std::shared_ptr<const std::set<std::string>> names;
};

AllowList& allowList() {
  static AllowList* const list = new AllowList();
  return *list;
}

std::mutex& installIdMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<const std::set<std::string>> currentNames() {
  AllowList& list = allowList();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.names;
}

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void setQoeCustomFieldAllowList(const std::string& text) {
  auto names = std::make_shared<std::set<std::string>>();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    size_t first = start;
    size_t last = end;
    while (first < last && isTrimmed(text[first])) ++first;
    while (last > first && isTrimmed(text[last - 1])) --last;
    if (last > first) names->insert(text.substr(first, last - first));
    start = end + 1;
  }
  AllowList& list = allowList();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.names = std::move(names);
}

bool isQoeCustomFieldAllowed(const std::string& key) {
  const std::shared_ptr<const std::set<std::string>> names = currentNames();
  return names != nullptr && names->count(key) > 0;
}

size_t qoeCustomFieldAllowListSize() {
  const std::shared_ptr<const std::set<std::string>> names = currentNames();
  return names == nullptr ? 0 : names->size();
}

std::string currentInstallId(const internal::HostAppInfo& app) {
  std::lock_guard<std::mutex> lock(installIdMutex());
  return internal::loadOrCreateInstallId(app);
}

}  // namespace halvo::qoe
