#ifndef HALVO_AUDIO_DEVICE_INFO_H_
#define HALVO_AUDIO_DEVICE_INFO_H_

#include <string>

namespace halvo {

// One audio endpoint as device listings report it.
struct AudioDeviceInfo {
  std::string id;
  std::string name;
  int kind = 0;  // 4 recording, 0 playback
  bool isDefault = false;
  bool isCapture = false;
};

}  // namespace halvo

#endif  // HALVO_AUDIO_DEVICE_INFO_H_
