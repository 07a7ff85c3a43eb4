#include "app/transfer/mime_icons.h"

#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <map>
#include <vector>

#include "app/transfer/transfer_util.h"

namespace tvl {

namespace {

std::vector<std::string> dataDirs() {
  std::vector<std::string> dirs;
  const char* env = getenv("XDG_DATA_DIRS");
  std::string list = env != nullptr && env[0] != '\0' ? env : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = list.find(':', start);
    const std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dirs;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct MimeDatabase {
  std::map<std::string, std::string> byExtension;  // ".tar.gz" -> type; first (heaviest) wins
  std::map<std::string, std::string> genericIcon;  // type -> icon name

  MimeDatabase() {
    for (const std::string& dir : dataDirs()) {
      std::ifstream globs(dir + "/mime/globs2");
      std::string line;
      while (std::getline(globs, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t first = line.find(':');
        const size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string type = line.substr(first + 1, second - first - 1);
        std::string pattern = line.substr(second + 1);
        const size_t flags = pattern.find(':');
        if (flags != std::string::npos) pattern.resize(flags);
        if (pattern.size() < 3 || pattern.compare(0, 2, "*.") != 0 ||
            pattern.find_first_of("*?[", 2) != std::string::npos) {
          continue;
        }
        byExtension.emplace(lower(pattern.substr(1)), type);
      }
      std::ifstream generic(dir + "/mime/generic-icons");
      while (std::getline(generic, line)) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos) genericIcon.emplace(line.substr(0, colon), line.substr(colon + 1));
      }
    }
  }
};

MimeDatabase& database() {
  static MimeDatabase* const instance = new MimeDatabase();
  return *instance;
}

std::string findIcon(const std::string& icon) {
  for (const std::string& dir : dataDirs()) {
    for (const char* theme : {"Adwaita", "hicolor"}) {
      for (const char* context : {"mimetypes", "places"}) {
        const std::string path = dir + "/icons/" + theme + "/16x16/" + context + "/" + icon + ".png";
        if (pathExists(path)) return path;
      }
    }
  }
  return "";
}

}  // namespace

std::string mimeTypeForName(const std::string& name, bool isDir) {
  if (isDir) return "inode/directory";
  const std::string lowered = lower(name);
  // The longest extension first: "a.tar.gz" is a gzip'd tar, not only gzip.
  for (size_t dot = lowered.find('.', 1); dot != std::string::npos; dot = lowered.find('.', dot + 1)) {
    auto found = database().byExtension.find(lowered.substr(dot));
    if (found != database().byExtension.end()) return found->second;
  }
  return "application/octet-stream";
}

std::string iconSourceForEntry(const std::string& name, bool isDir) {
  static std::map<std::string, std::string>* const cache = new std::map<std::string, std::string>();
  const std::string type = mimeTypeForName(name, isDir);
  auto cached = cache->find(type);
  if (cached != cache->end()) return cached->second;
  std::vector<std::string> candidates;
  if (isDir) {
    candidates.push_back("folder");
  } else {
    std::string icon = type;
    for (char& c : icon) c = c == '/' ? '-' : c;
    candidates.push_back(icon);
    auto generic = database().genericIcon.find(type);
    if (generic != database().genericIcon.end()) candidates.push_back(generic->second);
    candidates.push_back(type.substr(0, type.find('/')) + "-x-generic");
    candidates.push_back("text-x-generic");
  }
  std::string source;
  for (const std::string& icon : candidates) {
    const std::string path = findIcon(icon);
    if (!path.empty()) {
      source = "file:" + path;
      break;
    }
  }
  (*cache)[type] = source;
  return source;
}

}  // namespace tvl
