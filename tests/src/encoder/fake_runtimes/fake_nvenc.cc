// libnvidia-encode.so.1: the NVENC entry points the core calls. Every call goes into the journal;
// a bitstream holds the first bytes of the input picture it was encoded from.

#include <ffnvcodec/nvEncodeAPI.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_vendor_journal.h"

namespace {

// Fakes the NVENC API behind the function table that the exported create call fills in. Pictures
// pass through without conversion: registering and mapping hand the caller's own pointer along,
// encoding copies its first eight bytes into the entry kept for the output buffer, and locking
// that buffer exposes the stored bytes and picture type. The input pointer must therefore be
// readable host memory, as the fake CUDA allocations are. An output buffer is created first, since
// its address is the key under which its contents are kept.
struct Bitstream {
  std::vector<uint8_t> bytes;
  NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_P;
};

std::mutex mutex;  // guards the maps below
std::map<void*, Bitstream> bitstreams;
// Only the address is used, as a non-null encoder handle. All sessions share it, so they cannot be
// told apart.
int sessionTag = 0;
// Reset by initialize and advanced by encodePicture; zero means the next picture is the first and
// comes out as an IDR.
int pictures = 0;

// The journal text can carry parameters, while the failure lookup goes by the bare function name
// in call.
NVENCSTATUS scripted(const std::string& entry, const char* call) {
  fakeVendorRecord(entry.c_str());
  return static_cast<NVENCSTATUS>(fakeVendorFailure(call));
}

NVENCSTATUS NVENCAPI openSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  const std::string entry = "nvEncOpenEncodeSessionEx deviceType=" + std::to_string(params->deviceType) +
                            " apiVersion=" + std::to_string(params->apiVersion);
  const NVENCSTATUS status = scripted(entry, "nvEncOpenEncodeSessionEx");
  *encoder = status == NV_ENC_SUCCESS ? &sessionTag : nullptr;
  return status;
}

// Answers 1 for whichever capability is asked, even when the status is scripted to fail; the
// journal keeps the number of the capability.
NVENCSTATUS NVENCAPI getCaps(void*, GUID, NV_ENC_CAPS_PARAM* caps, int* value) {
  *value = 1;
  return scripted("nvEncGetEncodeCaps " + std::to_string(caps->capsToQuery), "nvEncGetEncodeCaps");
}

// The preset defaults to a GOP of 250, no B-frames (an interval of 1 between P pictures) and no
// lookahead, each open to override. Full-resolution multipass is fixed here, and initialize
// journals the value it receives, so the journal shows whether the caller kept or changed it.
NVENCSTATUS NVENCAPI getPreset(void*, GUID, GUID, NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* preset) {
  const NVENCSTATUS status =
      scripted("nvEncGetEncodePresetConfigEx tuning=" + std::to_string(tuning), "nvEncGetEncodePresetConfigEx");
  preset->presetCfg.gopLength = static_cast<uint32_t>(fakeVendorGet("nvenc.gopLength", 250));
  preset->presetCfg.frameIntervalP = static_cast<int32_t>(fakeVendorGet("nvenc.frameIntervalP", 1));
  preset->presetCfg.rcParams.lookaheadDepth = static_cast<uint16_t>(fakeVendorGet("nvenc.lookahead", 0));
  preset->presetCfg.rcParams.multiPass = NV_ENC_TWO_PASS_FULL_RESOLUTION;
  return status;
}

NVENCSTATUS NVENCAPI initialize(void*, NV_ENC_INITIALIZE_PARAMS* params) {
  pictures = 0;
  const NV_ENC_CONFIG* config = params->encodeConfig;
  // The codec settings are a union, so the journaled idrPeriod and repeatSPSPPS have meaning only
  // when the session encodes H.264. encodeConfig must not be null.
  return scripted("nvEncInitializeEncoder " + std::to_string(params->encodeWidth) + "x" +
                      std::to_string(params->encodeHeight) + " async=" + std::to_string(params->enableEncodeAsync) +
                      " multiPass=" + std::to_string(config->rcParams.multiPass) +
                      " idrPeriod=" + std::to_string(config->encodeCodecConfig.h264Config.idrPeriod) +
                      " repeatSPSPPS=" + std::to_string(config->encodeCodecConfig.h264Config.repeatSPSPPS),
                  "nvEncInitializeEncoder");
}

const char* NVENCAPI lastError(void*) { return "scripted failure"; }

NVENCSTATUS NVENCAPI createBitstream(void*, NV_ENC_CREATE_BITSTREAM_BUFFER* create) {
  const NVENCSTATUS status = scripted("nvEncCreateBitstreamBuffer", "nvEncCreateBitstreamBuffer");
  if (status == NV_ENC_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex);
    // The integer's value is never read. The allocation only provides a unique address to serve as
    // both the handle and the map key, and destroyBitstream deletes it.
    create->bitstreamBuffer = new int(0);
    bitstreams[create->bitstreamBuffer] = {};
  }
  return status;
}

// Cannot be scripted to fail. The stored bytes go with the entry, so a pointer obtained from an
// earlier lock of this buffer is no longer valid.
NVENCSTATUS NVENCAPI destroyBitstream(void*, NV_ENC_OUTPUT_PTR buffer) {
  std::lock_guard<std::mutex> lock(mutex);
  bitstreams.erase(buffer);
  delete static_cast<int*>(buffer);
  fakeVendorRecord("nvEncDestroyBitstreamBuffer");
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI registerResource(void*, NV_ENC_REGISTER_RESOURCE* reg) {
  const NVENCSTATUS status =
      scripted("nvEncRegisterResource type=" + std::to_string(reg->resourceType) + " " + std::to_string(reg->width) +
                   "x" + std::to_string(reg->height) + " pitch=" + std::to_string(reg->pitch),
               "nvEncRegisterResource");
  // The registered handle is the resource pointer itself. mapInput passes it on unchanged, which
  // is how encodePicture comes to receive the address of the picture's memory.
  if (status == NV_ENC_SUCCESS)
    reg->registeredResource = reg->resourceToRegister;
  return status;
}

NVENCSTATUS NVENCAPI unregisterResource(void*, NV_ENC_REGISTERED_PTR) {
  return scripted("nvEncUnregisterResource", "nvEncUnregisterResource");
}

NVENCSTATUS NVENCAPI mapInput(void*, NV_ENC_MAP_INPUT_RESOURCE* map) {
  const NVENCSTATUS status = scripted("nvEncMapInputResource", "nvEncMapInputResource");
  if (status == NV_ENC_SUCCESS)
    map->mappedResource = map->registeredResource;
  return status;
}

NVENCSTATUS NVENCAPI unmapInput(void*, NV_ENC_INPUT_PTR) {
  return scripted("nvEncUnmapInputResource", "nvEncUnmapInputResource");
}

NVENCSTATUS NVENCAPI encodePicture(void*, NV_ENC_PIC_PARAMS* pic) {
  const NVENCSTATUS status =
      scripted("nvEncEncodePicture flags=" + std::to_string(pic->encodePicFlags), "nvEncEncodePicture");
  // A held picture (NEED_MORE_INPUT) comes out with a later lock.
  if ((status != NV_ENC_SUCCESS && status != NV_ENC_ERR_NEED_MORE_INPUT) || (pic->encodePicFlags & NV_ENC_PIC_FLAG_EOS))
    return status;
  // End-of-stream calls have already returned, so the input and output pointers below belong to a
  // picture. One answered with NEED_MORE_INPUT is stored like a finished one, and the caller still
  // gets that status.
  std::lock_guard<std::mutex> lock(mutex);
  Bitstream& out = bitstreams[pic->outputBitstream];
  const uint8_t* input = static_cast<const uint8_t*>(pic->inputBuffer);
  // The input must have at least eight readable bytes. They are copied, so the caller may unmap or
  // overwrite the input before it locks the output.
  out.bytes.assign(input, input + 8);
  // The counter is tested first, so it advances for forced pictures too. Three pictures with an
  // IDR forced on the third come out as IDR, P, IDR.
  out.type = (pictures++ == 0 || (pic->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR)) ? NV_ENC_PIC_TYPE_IDR
                                                                                  : NV_ENC_PIC_TYPE_P;
  return status;
}

NVENCSTATUS NVENCAPI lockBitstream(void*, NV_ENC_LOCK_BITSTREAM* lockParams) {
  const NVENCSTATUS status = scripted("nvEncLockBitstream", "nvEncLockBitstream");
  if (status != NV_ENC_SUCCESS)
    return status;
  std::lock_guard<std::mutex> lock(mutex);
  Bitstream& out = bitstreams[lockParams->outputBitstream];
  // This points into the stored vector, not at a copy. It outlasts the mutex but is only good
  // until the next encode into the same buffer or its destruction.
  lockParams->bitstreamBufferPtr = out.bytes.data();
  lockParams->bitstreamSizeInBytes = static_cast<uint32_t>(out.bytes.size());
  lockParams->pictureType = out.type;
  lockParams->frameAvgQP = 27;
  return status;
}

NVENCSTATUS NVENCAPI unlockBitstream(void*, NV_ENC_OUTPUT_PTR) {
  return scripted("nvEncUnlockBitstream", "nvEncUnlockBitstream");
}

// The new rates go to the journal and nowhere else: later pictures are unaffected and the picture
// count is not reset. The encodeConfig inside the parameters must not be null.
NVENCSTATUS NVENCAPI reconfigure(void*, NV_ENC_RECONFIGURE_PARAMS* params) {
  const NV_ENC_RC_PARAMS& rc = params->reInitEncodeParams.encodeConfig->rcParams;
  return scripted("nvEncReconfigureEncoder rc=" + std::to_string(rc.rateControlMode) +
                      " avg=" + std::to_string(rc.averageBitRate) + " peak=" + std::to_string(rc.maxBitRate) +
                      " vbv=" + std::to_string(rc.vbvBufferSize) +
                      " fps=" + std::to_string(params->reInitEncodeParams.frameRateNum),
                  "nvEncReconfigureEncoder");
}

NVENCSTATUS NVENCAPI destroyEncoder(void*) { return scripted("nvEncDestroyEncoder", "nvEncDestroyEncoder"); }

}  // namespace

extern "C" {

NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  *version = static_cast<uint32_t>(fakeVendorGet("nvenc.version", 177));
  return scripted("NvEncodeAPIGetMaxSupportedVersion", "NvEncodeAPIGetMaxSupportedVersion");
}

NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  const NVENCSTATUS status = scripted("NvEncodeAPICreateInstance", "NvEncodeAPICreateInstance");
  // A scripted failure wins over the version check, and in both cases the table is left untouched.
  // The caller has to set the version field before the call.
  if (status != NV_ENC_SUCCESS || list->version != NV_ENCODE_API_FUNCTION_LIST_VER)
    return status != NV_ENC_SUCCESS ? status : NV_ENC_ERR_INVALID_VERSION;
  // Only these slots are filled, and others keep what the caller put there. A core that starts to
  // use another NVENC function needs a fake and a slot for it here.
  list->nvEncOpenEncodeSessionEx = openSession;
  list->nvEncGetEncodeCaps = getCaps;
  list->nvEncGetEncodePresetConfigEx = getPreset;
  list->nvEncInitializeEncoder = initialize;
  list->nvEncGetLastErrorString = lastError;
  list->nvEncCreateBitstreamBuffer = createBitstream;
  list->nvEncDestroyBitstreamBuffer = destroyBitstream;
  list->nvEncRegisterResource = registerResource;
  list->nvEncUnregisterResource = unregisterResource;
  list->nvEncMapInputResource = mapInput;
  list->nvEncUnmapInputResource = unmapInput;
  list->nvEncEncodePicture = encodePicture;
  list->nvEncLockBitstream = lockBitstream;
  list->nvEncUnlockBitstream = unlockBitstream;
  list->nvEncReconfigureEncoder = reconfigure;
  list->nvEncDestroyEncoder = destroyEncoder;
  return status;
}
}
