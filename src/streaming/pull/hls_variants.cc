#include "streaming/pull/hls_variants.h"

#include <cstdlib>

extern "C" {
#include <libavformat/avformat.h>
}

namespace halvo::internal {
namespace {

int64_t programBitrate(const AVProgram* program) {
  for (const char* key : {"variant_bitrate", "bandwidth"}) {
    if (const AVDictionaryEntry* entry = av_dict_get(program->metadata, key, nullptr, 0)) {
      return std::strtoll(entry->value, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

std::vector<HlsVariant> readHlsVariants(const AVFormatContext* context) {
  std::vector<HlsVariant> variants;
  for (unsigned p = 0; p < context->nb_programs; ++p) {
    const AVProgram* program = context->programs[p];
    for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
      const int index = static_cast<int>(program->stream_index[s]);
      const AVCodecParameters* parameters = context->streams[index]->codecpar;
      if (parameters->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      HlsVariant variant;
      variant.quality.id = program->id;
      variant.quality.width = parameters->width;
      variant.quality.height = parameters->height;
      variant.quality.bitrate = programBitrate(program);
      variant.stream = index;
      variants.push_back(variant);
      break;
    }
  }
  return variants;
}

}  // namespace halvo::internal
