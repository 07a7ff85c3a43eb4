#ifndef TOVRELA_SRC_STREAMING_PULL_HLS_VARIANTS_H_
#define TOVRELA_SRC_STREAMING_PULL_HLS_VARIANTS_H_

#include <vector>

#include "halvo/pull_player.h"

struct AVFormatContext;

namespace halvo::internal {

// One variant of an HLS input and the demuxer's stream that carries its video.
struct HlsVariant {
  HlsQuality quality;
  int stream = -1;
};

// The variants the HLS demuxer found, in program order: per program its first video stream, with
// the program's id, that stream's size and the program's bitrate ("variant_bitrate", else
// "bandwidth"; 0 when neither is there).
std::vector<HlsVariant> readHlsVariants(const AVFormatContext* context);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_STREAMING_PULL_HLS_VARIANTS_H_
