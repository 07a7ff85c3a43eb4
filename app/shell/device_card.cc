#include "app/shell/device_card.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "app/ui/pages/connect_code.h"

namespace tvl {

namespace {

constexpr int kQuality = 85;

bool makeFolders(const std::string& folder) {
  struct stat info;
  if (folder.empty() || (stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) return !folder.empty();
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash))) return false;
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

bool writeCardPicture(const Thumbnail& thumbnail, const std::string& path) {
  if (path.empty() || thumbnail.width <= 0 || thumbnail.height <= 0 ||
      thumbnail.pixels.size() < static_cast<size_t>(thumbnail.width) * thumbnail.height * 4) {
    return false;
  }
  tjhandle encoder = tjInitCompress();
  if (!encoder) return false;
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  const bool encoded = tjCompress2(encoder, thumbnail.pixels.data(), thumbnail.width, thumbnail.width * 4,
                                   thumbnail.height, TJPF_BGRA, &jpeg, &jpeg_size, TJSAMP_420, kQuality,
                                   TJFLAG_ACCURATEDCT) == 0;
  bool ok = false;
  const std::string temp = path + ".tmp";
  if (encoded) {
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ok = writeAll(fd, jpeg, jpeg_size);
      ok = close(fd) == 0 && ok;
      ok = ok && rename(temp.c_str(), path.c_str()) == 0;
      if (!ok) unlink(temp.c_str());
    }
  }
  tjFree(jpeg);
  tjDestroy(encoder);
  return ok;
}

bool saveDeviceCardPicture(const Thumbnail& thumbnail, const std::string& device_id) {
  const std::string path = deviceCardPath(device_id);
  if (path.empty() || thumbnail.pixels.empty()) return false;
  if (!makeFolders(path.substr(0, path.find_last_of('/')))) return false;
  return writeCardPicture(thumbnail, path);
}

}  // namespace tvl
