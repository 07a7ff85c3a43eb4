// libmfx.so.1: the Media SDK dispatcher entry points the Quick Sync core calls. The encoder asks
// the core's allocator for its coded buffers, and a bitstream holds the first bytes of the
// surface it was encoded from (read from the fake libva).

#include <mfx/mfxvideo.h>
#include <va/va.h>

#include <cstring>
#include <string>

#include "fake_vendor_journal.h"


namespace {

// Imitates a Media SDK encoder whose entry points journal their calls and return scripted
// statuses. Init asks the caller's frame allocator for a coded buffer, encoding asks the same
// allocator for the surface handle and copies the first bytes of that surface into the bitstream,
// and Close hands the coded buffer back. The state is static, unlocked and shared by all sessions,
// so one encoder at a time is assumed. The allocator has to be set before the first frame is
// encoded.
int sessionTag = 0;
int syncTag = 0;
// Borrowed from the caller and not released here. It must outlive the encoder, because Init,
// EncodeFrameAsync and Close all call through it.
mfxFrameAllocator* allocator = nullptr;
// Filled by the allocator during Init and passed back to its Free in Close; codedAllocated tells
// whether there is anything to give back.
mfxFrameAllocResponse coded{};
bool codedAllocated = false;
int pictures = 0;

// The entry is the full journal text, while call is the key for the failure lookup, so parameters
// can vary in the journal without changing which failure applies.
mfxStatus scripted(const std::string& entry, const char* call) {
  fakeVendorRecord(entry.c_str());
  return static_cast<mfxStatus>(fakeVendorFailure(call));
}

// Joins the ids with commas in array order, for example "7,9" for two buffers with ids 7 and 9; no
// attached buffers gives an empty string.
std::string extIds(const mfxVideoParam* par) {
  std::string ids;
  for (int i = 0; i < par->NumExtParam; ++i)
    ids += (i ? "," : "") + std::to_string(par->ExtParam[i]->BufferId);
  return ids;
}

}  // namespace

extern "C" {

mfxStatus MFXInit(mfxIMPL impl, mfxVersion*, mfxSession* session) {
  const mfxStatus status = scripted("MFXInit impl=" + std::to_string(impl), "MFXInit");
  *session = status == MFX_ERR_NONE ? reinterpret_cast<mfxSession>(&sessionTag) : nullptr;
  return status;
}

mfxStatus MFXClose(mfxSession) { return scripted("MFXClose", "MFXClose"); }

// Reports 1.35 unless the journal's settings override either part. Both parts are written even
// when the call itself is scripted to fail.
mfxStatus MFXQueryVersion(mfxSession, mfxVersion* version) {
  version->Major = static_cast<mfxU16>(fakeVendorGet("mfx.major", 1));
  version->Minor = static_cast<mfxU16>(fakeVendorGet("mfx.minor", 35));
  return scripted("MFXQueryVersion", "MFXQueryVersion");
}

mfxStatus MFXSetPriority(mfxSession, mfxPriority priority) {
  return scripted("MFXSetPriority " + std::to_string(priority), "MFXSetPriority");
}

mfxStatus MFXVideoCORE_SetHandle(mfxSession, mfxHandleType type, mfxHDL) {
  return scripted("MFXVideoCORE_SetHandle type=" + std::to_string(type), "MFXVideoCORE_SetHandle");
}

mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession, mfxFrameAllocator* frameAllocator) {
  allocator = frameAllocator;
  return scripted("MFXVideoCORE_SetFrameAllocator", "MFXVideoCORE_SetFrameAllocator");
}

mfxStatus MFXVideoCORE_SyncOperation(mfxSession, mfxSyncPoint, mfxU32 wait) {
  return scripted("MFXVideoCORE_SyncOperation wait=" + std::to_string(wait), "MFXVideoCORE_SyncOperation");
}

mfxStatus MFXVideoENCODE_Query(mfxSession, mfxVideoParam* in, mfxVideoParam*) {
  const mfxStatus status =
      scripted("MFXVideoENCODE_Query lowPower=" + std::to_string(in->mfx.LowPower), "MFXVideoENCODE_Query");
  // A scripted failure takes precedence. The two refusal settings only turn a success into
  // "unsupported", and only for a query that asks for the feature, so a retry without low power or
  // RGB input can still succeed.
  if (status == MFX_ERR_NONE && in->mfx.LowPower == MFX_CODINGOPTION_ON && fakeVendorGet("mfx.refuseLowPower", 0))
    return MFX_ERR_UNSUPPORTED;
  if (status == MFX_ERR_NONE && in->mfx.FrameInfo.FourCC == MFX_FOURCC_RGB4 && fakeVendorGet("mfx.refuseRgb", 0))
    return MFX_ERR_UNSUPPORTED;
  return status;
}

mfxStatus MFXVideoENCODE_Init(mfxSession, mfxVideoParam* par) {
  const mfxFrameInfo& info = par->mfx.FrameInfo;
  const mfxStatus status = scripted(
      "MFXVideoENCODE_Init " + std::to_string(info.Width) + "x" + std::to_string(info.Height) + " crop=" +
          std::to_string(info.CropW) + "x" + std::to_string(info.CropH) + " fourcc=" + std::to_string(info.FourCC) +
          " gop=" + std::to_string(par->mfx.GopPicSize) + " target=" + std::to_string(par->mfx.TargetKbps) +
          " max=" + std::to_string(par->mfx.MaxKbps) + " mult=" + std::to_string(par->mfx.BRCParamMultiplier) +
          " ext=" + extIds(par),
      "MFXVideoENCODE_Init");
  if (status != MFX_ERR_NONE)
    return status;
  // Starting again from zero makes the first picture after Init an IDR even when the caller does
  // not ask for one.
  pictures = 0;
  mfxFrameAllocRequest request{};
  request.Info = info;
  // The request keeps the frame size but changes the format to P8, by which Media SDK asks an
  // allocator for coded buffers rather than picture surfaces.
  request.Info.FourCC = MFX_FOURCC_P8;
  request.Type = MFX_MEMTYPE_VIDEO_MEMORY_ENCODER_TARGET | MFX_MEMTYPE_INTERNAL_FRAME;
  request.NumFrameSuggested = request.NumFrameMin = 1;
  // Without an allocator, Init still succeeds and codedAllocated stays false. If Alloc fails, Init
  // returns before the flag is set, so there is nothing for Close to free.
  if (allocator && allocator->Alloc(allocator->pthis, &request, &coded) != MFX_ERR_NONE)
    return MFX_ERR_MEMORY_ALLOC;
  codedAllocated = allocator != nullptr;
  return status;
}

mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession, mfxVideoParam*, mfxFrameAllocRequest* request) {
  request->NumFrameSuggested = request->NumFrameMin = static_cast<mfxU16>(fakeVendorGet("mfx.surfaces", 1));
  request->Type = MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
  return scripted("MFXVideoENCODE_QueryIOSurf", "MFXVideoENCODE_QueryIOSurf");
}

mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession, mfxVideoParam* par) {
  par->mfx.BufferSizeInKB = static_cast<mfxU16>(fakeVendorGet("mfx.bufferKB", 0));
  return scripted("MFXVideoENCODE_GetVideoParam", "MFXVideoENCODE_GetVideoParam");
}

mfxStatus MFXVideoENCODE_Reset(mfxSession, mfxVideoParam* par) {
  return scripted("MFXVideoENCODE_Reset target=" + std::to_string(par->mfx.TargetKbps) +
                      " max=" + std::to_string(par->mfx.MaxKbps) + " mult=" + std::to_string(par->mfx.BRCParamMultiplier),
                  "MFXVideoENCODE_Reset");
}

mfxStatus MFXVideoENCODE_Close(mfxSession) {
  if (codedAllocated && allocator)
    allocator->Free(allocator->pthis, &coded);
  // Clearing the flag keeps a repeated Close from freeing the same response twice.
  codedAllocated = false;
  return scripted("MFXVideoENCODE_Close", "MFXVideoENCODE_Close");
}

// The work is done before the call returns, so the later sync operation has nothing to wait for.
// The sync point is null on each failing path and set only once the bitstream is filled.
mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface,
                                          mfxBitstream* bs, mfxSyncPoint* syncp) {
  const bool idr = ctrl && (ctrl->FrameType & MFX_FRAMETYPE_IDR);
  const mfxStatus status = scripted("MFXVideoENCODE_EncodeFrameAsync idr=" + std::to_string(idr) +
                                        " max=" + std::to_string(bs->MaxLength),
                                    "MFXVideoENCODE_EncodeFrameAsync");
  *syncp = nullptr;
  if (status != MFX_ERR_NONE)
    return status;
  mfxHDL handle = nullptr;
  // The handle received is a pointer to the VASurfaceID, not the id itself, hence the dereference
  // when the surface is read.
  allocator->GetHDL(allocator->pthis, surface->Data.MemId, &handle);
  int pitch = 0;
  FakeSurfaceReader read = fakeVendorSurfaceReader();
  // With no reader registered, or a surface id the reader does not know, bytes is null and the
  // call fails with the bitstream untouched.
  const uint8_t* bytes = read ? read(*static_cast<VASurfaceID*>(handle), &pitch) : nullptr;
  if (!bytes)
    return MFX_ERR_INVALID_HANDLE;
  std::memcpy(bs->Data + bs->DataOffset, bytes, 8);
  // The length is set rather than added to, so the bitstream describes this picture alone,
  // starting at DataOffset.
  bs->DataLength = 8;
  bs->FrameType = (idr || pictures++ == 0) ? (MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR) : MFX_FRAMETYPE_P;
  *syncp = reinterpret_cast<mfxSyncPoint>(&syncTag);
  return status;
}
}
