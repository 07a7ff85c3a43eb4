// Fuzz entry point of the pull player's HLS reading: a master playlist, its variant playlists and
// segments (the input is a set of files) opened by the HLS demuxer as the player opens a stream,
// and the variants listed as the player lists its qualities.
//
// Files are records of a 4-byte big-endian length, a name, a zero byte and the content; the first
// is the master playlist, and every name the demuxer asks for is looked up among them (under
// "file:/hls/"). A live playlist would be reloaded for ever: an open is interrupted after half a
// second, and so is every file open after that or past a bound.
//
// FFmpeg's HLS demuxer (Debian's libavformat 5.1) loses the segment list of a variant playlist it
// read when another playlist of the stream cannot be opened and the open fails. Its allocations
// carry no frames a suppression could name, so what the demuxer allocates while it opens is left
// out of the leak checks; the rest (the variant listing, this file's own) is checked.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "streaming/pull/hls_variants.h"

#if defined(__SANITIZE_ADDRESS__)
#define HLS_FUZZ_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HLS_FUZZ_LEAK_CHECKS 1
#endif
#endif
#ifdef HLS_FUZZ_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr const char* kFolder = "file:/hls/";

struct Files {
  std::map<std::string, std::string> byName;
  std::chrono::steady_clock::time_point deadline;
  int opens = 0;
};

// Far more opens than a stream of a few variants and segments needs.
constexpr int kMostOpens = 256;

struct OpenFile {
  const std::string* content;
  int64_t position = 0;
};

int readFile(void* opaque, uint8_t* buffer, int size) {
  auto* file = static_cast<OpenFile*>(opaque);
  const int64_t left = static_cast<int64_t>(file->content->size()) - file->position;
  if (left <= 0) return AVERROR_EOF;
  const int count = static_cast<int>(std::min<int64_t>(left, size));
  memcpy(buffer, file->content->data() + file->position, static_cast<size_t>(count));
  file->position += count;
  return count;
}

int64_t seekFile(void* opaque, int64_t offset, int whence) {
  auto* file = static_cast<OpenFile*>(opaque);
  const int64_t size = static_cast<int64_t>(file->content->size());
  if (whence == AVSEEK_SIZE) return size;
  const int64_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? size : 0;
  if (offset > size - base || base + offset < 0) return AVERROR(EINVAL);
  file->position = base + offset;
  return file->position;
}

bool pastDeadline(const Files& files) { return std::chrono::steady_clock::now() >= files.deadline; }

// Like the network's IO, an open after the interrupt fails, and so does one past kMostOpens: a
// variant that is itself a master playlist naming its own variants has the demuxer open playlists
// for as long as opens succeed.
int openFile(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary**) {
  auto* files = static_cast<Files*>(context->opaque);
  if (pastDeadline(*files) || ++files->opens > kMostOpens) return AVERROR_EXIT;
  if ((flags & AVIO_FLAG_WRITE) != 0 || strncmp(url, kFolder, strlen(kFolder)) != 0) return AVERROR(EACCES);
  const auto found = files->byName.find(url + strlen(kFolder));
  if (found == files->byName.end()) return AVERROR(ENOENT);
  constexpr int kBufferSize = 4096;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
  auto* file = new OpenFile{&found->second};
  *pb = avio_alloc_context(buffer, kBufferSize, 0, file, readFile, nullptr, seekFile);
  if (*pb == nullptr) {
    av_free(buffer);
    delete file;
    return AVERROR(ENOMEM);
  }
  return 0;
}

int closeFile(AVFormatContext*, AVIOContext* pb) {
  if (pb == nullptr) return 0;
  delete static_cast<OpenFile*>(pb->opaque);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
  return 0;
}

int interrupted(void* opaque) { return pastDeadline(*static_cast<Files*>(opaque)) ? 1 : 0; }

// The demuxer's open, with what it allocates meanwhile out of the leak checks.
int openInput(AVFormatContext** context, const char* url) {
#ifdef HLS_FUZZ_LEAK_CHECKS
  __lsan::ScopedDisabler demuxerLeaks;
#endif
  return avformat_open_input(context, url, av_find_input_format("hls"), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;

  Files files;
  std::string master;
  size_t at = 0;
  while (at + 4 <= size) {
    const size_t length = std::min<size_t>(
        static_cast<size_t>(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3], size - at - 4);
    const std::string record(reinterpret_cast<const char*>(data) + at + 4, length);
    at += 4 + length;
    const size_t zero = record.find('\0');
    if (zero == std::string::npos || zero == 0) continue;
    const std::string name = record.substr(0, zero);
    if (master.empty()) master = name;
    files.byName.emplace(name, record.substr(zero + 1));
  }
  if (master.empty()) return 0;

  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return 0;
  files.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  context->opaque = &files;
  context->io_open = openFile;
  context->io_close2 = closeFile;
  context->interrupt_callback = {interrupted, &files};
  // The master playlist comes through an IO of ours that the demuxer does not close; the files it
  // opens itself come through openFile and closeFile.
  const std::string url = kFolder + master;
  AVIOContext* masterIo = nullptr;
  if (openFile(context, &masterIo, url.c_str(), AVIO_FLAG_READ, nullptr) < 0) {
    avformat_free_context(context);
    return 0;
  }
  context->pb = masterIo;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (openInput(&context, url.c_str()) >= 0) {
    for (const halvo::internal::HlsVariant& variant : halvo::internal::readHlsVariants(context)) {
      if (variant.stream < 0 || variant.stream >= static_cast<int>(context->nb_streams) ||
          context->streams[variant.stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
        abort();
      }
    }
    avformat_close_input(&context);
  }
  closeFile(nullptr, masterIo);
  return 0;
}
