#include "app/transfer/mount_table.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/transfer/transfer_util.h"

namespace tvl {

namespace {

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

}  // namespace

MountTable::MountTable(std::string_view mountinfo) {
  size_t at = 0;
  while (at < mountinfo.size()) {
    const size_t end = std::min(mountinfo.find('\n', at), mountinfo.size());
    const std::vector<std::string_view> fields = fieldsOf(mountinfo.substr(at, end - at));
    at = end + 1;
    // id, parent, device, root, mount point, options, optional fields, "-", type, source, ...
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 5 || separator + 1 >= fields.size()) continue;
    mounts_.push_back({unescapeField(fields[4]), std::string(fields[separator + 1])});
  }
}

MountTable MountTable::ofThisProcess() {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  return MountTable(text.str());
}

std::set<std::string> MountTable::mountPointsIn(const std::string& folder) const {
  char* resolved = realpath(folder.c_str(), nullptr);
  const std::string real = resolved != nullptr ? resolved : folder;
  free(resolved);
  std::set<std::string> names;
  for (const Mount& mount : mounts_) {
    if (mount.point != "/" && parentFolderOf(mount.point) == real) names.insert(lastPathComponent(mount.point));
  }
  return names;
}

bool MountTable::isMountPoint(const std::string& path) const {
  const std::string normalized = normalizeLocalPath(path);
  return mountPointsIn(parentFolderOf(normalized)).count(lastPathComponent(normalized)) > 0;
}

}  // namespace tvl
