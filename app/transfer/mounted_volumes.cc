#include "app/transfer/mounted_volumes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "app/transfer/transfer_util.h"

namespace tvl {

namespace {

// A mount table field: blanks, tabs, line breaks and backslashes stand there as \ooo.
std::string unescapeField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// The part of `path` below one of the places where desktops mount volumes; nullopt elsewhere.
std::optional<std::string_view> belowVolumePlace(std::string_view path, const std::string& home) {
  std::vector<std::string> places = {"/media/", "/run/media/"};
  if (!home.empty() && home != "/") places.push_back(home + "/");
  for (const std::string& place : places) {
    if (path.size() > place.size() && path.substr(0, place.size()) == place) return path.substr(place.size());
  }
  return std::nullopt;
}

bool insideHiddenFolder(std::string_view relative) {
  size_t at = 0;
  while (at < relative.size()) {
    if (relative[at] == '.') return true;
    const size_t slash = relative.find('/', at);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return false;
}

}  // namespace

std::vector<RemoteRoot> mountedVolumes(std::string_view mountinfo, const std::string& home) {
  std::vector<RemoteRoot> volumes;
  std::set<std::string> seen;
  size_t at = 0;
  while (at < mountinfo.size()) {
    const size_t end = std::min(mountinfo.find('\n', at), mountinfo.size());
    const std::vector<std::string_view> fields = fieldsOf(mountinfo.substr(at, end - at));
    at = end + 1;
    // id, parent, device, root, mount point, options, optional fields, "-", type, source, ...
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 5 || separator + 1 >= fields.size()) continue;
    // An automount point is a placeholder; the volume is the mount on top of it.
    if (fields[separator + 1] == "autofs") continue;
    const std::string path = unescapeField(fields[4]);
    const std::optional<std::string_view> relative = belowVolumePlace(path, home);
    if (!relative || insideHiddenFolder(*relative) || seen.count(path) > 0) continue;
    // AT_EACCESS: with the file-system ids a root host took on for the console user.
    if (faccessat(AT_FDCWD, parentFolderOf(path).c_str(), X_OK, AT_EACCESS) != 0) continue;
    seen.insert(path);
    volumes.push_back({lastPathComponent(path) + " (" + path + ")", path});
  }
  return volumes;
}

std::vector<RemoteRoot> mountedVolumes(const std::string& home) {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return mountedVolumes(text.str(), home);
}

}  // namespace tvl
