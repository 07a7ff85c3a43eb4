/*
 * Shows video pictures in an X11 window through OpenGL on a thread of its own. renderFrame() runs
 * on the caller's thread: it keeps the frame, copies its texture into a slot or passes the
 * decoder's texture on, then puts the result into a mailbox for one picture, where a newer picture
 * replaces a waiting one. renderLoop() owns the GL context and takes pictures from the mailbox to
 * upload, draw and swap. state_mutex_ serialises set-up, release and frame preparation; mutex_
 * guards the mailbox and its flags, and where both are held state_mutex_ is taken first.
 */
#include "platform/linux/render/d3d11_video_renderer.h"

#include <GL/glx.h>
#include <GL/glext.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/capture/x_connection.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/decode_device_binding.h"
#include "platform/linux/render/bgra_picture.h"
#include "platform/linux/render/picture_placement.h"
#include "platform/linux/render/render_trace.h"
#include "rtc_base/logging.h"

namespace halvo {

namespace {

constexpr char kTag[] = "D3D11VideoRenderer";
// Longest wait for a producer's keyed mutex, in renderFrame() as well as on the render thread.
// When it runs out that picture fails and the next one starts afresh.
constexpr uint32_t kKeyedMutexTimeoutMs = 100;
// Direct textures not drawn for this many pickups lose their cache entry.
constexpr uint64_t kDirectExpiryPickups = 120;
// Limits the log lines about direct textures that cannot be opened. The counter it is compared
// with is static, so all renderers in the process share the five lines.
constexpr int kMaxOpenFailureLogs = 5;

constexpr char kVertexShader[] = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texcoord;
out vec2 uv;
void main() {
  uv = texcoord;
  gl_Position = vec4(position, 0.0, 1.0);
}
)";

// BT.601 in the picture's range, set through `range` (luma offset, luma scale, chroma scale) on the
// full-range coefficients. One program per MODE: 0 three planes, 1 interleaved UV, 2 interleaved
// VU, 3 RGB. (A mode chosen by a uniform would make llvmpipe run every branch's sampling for each
// pixel.)
constexpr int kShaderModes = 4;
// Not a shader: the picture was made ready on the CPU and is copied into the window.
constexpr int kPlainMode = kShaderModes;
// Has no #version line of its own: renderLoop() puts the version and the MODE definition in front,
// and GLSL wants the version first. In the chroma pair x is U and y is V, which is why the VU
// layout is read as .gr. The constant 0.5019608 is 128 / 255, the sample value of neutral chroma.
constexpr char kFragmentShader[] = R"(
in vec2 uv;
out vec4 color;
uniform sampler2D plane0;
uniform sampler2D plane1;
uniform sampler2D plane2;
uniform vec3 range;
void main() {
#if MODE == 3
  color = vec4(texture(plane0, uv).rgb, 1.0);
#else
  float y = texture(plane0, uv).r;
#if MODE == 0
  vec2 c = vec2(texture(plane1, uv).r, texture(plane2, uv).r);
#elif MODE == 1
  vec2 c = texture(plane1, uv).rg;
#else
  vec2 c = texture(plane1, uv).gr;
#endif
  y = range.y * (y - range.x);
  c = range.z * (c - vec2(0.5019608));
  color = vec4(y + 1.402 * c.y, y - 0.344136 * c.x - 0.714136 * c.y, y + 1.772 * c.x, 1.0);
  color = clamp(color, 0.0, 1.0);
#endif
}
)";
// `range` of limited-range pictures: luma 16-235 and chroma 16-240 stretched over 0-255.
constexpr float kLimitedRange[3] = {16.0f / 255, 255.0f / 219, 255.0f / 224};
// Leaves luma as sampled and chroma merely centred. With the limited-range values, luma 16 becomes
// 0 and luma 235 becomes 255/219 * (235 - 16)/255 = 1.
constexpr float kFullRange[3] = {0.0f, 1.0f, 1.0f};

}  // namespace

// The entry points past OpenGL 1.1, loaded through GLX.
struct D3D11VideoRenderer::Gl {
// One list drives both the declarations and the loading, so an entry added here gets its pointer
// and its lookup together and the two cannot drift apart.
#define GL_FUNCTIONS(X)                                         \
  X(PFNGLCREATESHADERPROC, glCreateShader)                      \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)                      \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)                    \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)                        \
  X(PFNGLDELETESHADERPROC, glDeleteShader)                      \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                    \
  X(PFNGLATTACHSHADERPROC, glAttachShader)                      \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)                        \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                      \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)                          \
  X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                    \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)          \
  X(PFNGLUNIFORM1IPROC, glUniform1i)                            \
  X(PFNGLUNIFORM3FVPROC, glUniform3fv)                          \
  X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                \
  X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)          \
  X(PFNGLGENBUFFERSPROC, glGenBuffers)                          \
  X(PFNGLBINDBUFFERPROC, glBindBuffer)                          \
  X(PFNGLBUFFERDATAPROC, glBufferData)                          \
  X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                    \
  X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)        \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray) \
  X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                    \
  X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)      \
  X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)
#define GL_DECLARE(type, name) type name = nullptr;
  GL_FUNCTIONS(GL_DECLARE)
#undef GL_DECLARE

  bool load() {
// The first name that cannot be resolved ends load() with false, and renderLoop() then reports
// that the window cannot be drawn to.
#define LOAD_GL_ENTRY(type, name)                                                            \
  name = reinterpret_cast<type>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(#name))); \
  if (!name)                                                                                 \
    return false;
    GL_FUNCTIONS(LOAD_GL_ENTRY)
#undef LOAD_GL_ENTRY
    return true;
  }

  // Indexed by the mode that the upload steps return, so the order must match the MODE numbers in
  // the fragment shader.
  GLuint programs[kShaderModes] = {};
  GLint ranges[kShaderModes] = {};  // the location of `range` in each program; -1 in the RGB one
  GLuint vao = 0;
  GLuint vbo = 0;
  GLuint textures[3] = {};
  GLuint framebuffer = 0;  // reads texture unit 0's texture for the copy of a plain picture
};

D3D11VideoRenderer::D3D11VideoRenderer() = default;

D3D11VideoRenderer::~D3D11VideoRenderer() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // The thread is joined before the slots and opened textures are dropped, because it may be in
  // the middle of reading one of them.
  stopThread();
  releaseFramePath();
}

int D3D11VideoRenderer::initialize(uintptr_t window) {
  // Held until the render thread has answered, so a renderFrame() from another thread waits here
  // and then sees either a working renderer or none.
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (initialized_) {
    // A second call keeps the first window even if it names another one; release() has to come in
    // between to change windows.
    RTC_LOG(LS_WARNING) << kTag << " already initialized";
    return 0;
  }
  stopThread();
  releaseFramePath();
  if (window == 0) {
    RTC_LOG(LS_ERROR) << "Invalid window handle";
    return -1;
  }
  // Shared between both threads: initialize() may return as soon as the value is set, while the
  // render thread is still inside set_value(), so the thread needs its own hold on the promise.
  auto started = std::make_shared<std::promise<bool>>();
  std::future<bool> result = started->get_future();
  {
    std::lock_guard<std::mutex> state(mutex_);
    // The flags and the mailbox are reset before the new thread exists, otherwise a stop or clear
    // left from an earlier run would be the first thing it acts on.
    stop_ = false;
    clear_requested_ = false;
    dropPendingLocked();
  }
  presented_ = 0;
  dropped_ = 0;
  failed_ = 0;
  // The device survives release() and is created once, so decoders that were given it can go on
  // using it after a restart. Failing to create it does not fail initialize(): frames with CPU
  // planes are drawn without it.
  if (!device_ &&
      internal::FAILED(internal::D3D11CreateDevice(internal::D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &device_, &context_))) {
    device_ = nullptr;
    context_ = nullptr;
  }
  // The render thread and the decoders that share this device use its one immediate context.
  if (device_)
    device_->SetMultithreadProtected(true);
  thread_ = std::thread([this, window, started] { renderLoop(window, started); });
  // Blocks until renderLoop() has set up the window or given up. After a false the thread is
  // already on its way out, so the join is short, and it leaves thread_ free to be assigned again.
  if (!result.get()) {
    thread_.join();
    return -1;
  }
  initialized_ = true;
  return 0;
}

// The caller holds state_mutex_. That lock also keeps renderFrame() from publishing between the
// join and the final emptying of the mailbox.
void D3D11VideoRenderer::stopThread() {
  if (!thread_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under mutex_, because the render thread tests it under the same lock before it
    // sleeps; a change in between would lose the wake-up and hang the join.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  initialized_ = false;
  uint64_t unshown = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // clear() takes mutex_ but not state_mutex_, so the mailbox still needs its lock after the
    // thread has ended. A picture left there was never drawn, and its trace is closed as an error
    // once the lock is released.
    unshown = dropPendingLocked();
  }
  internal::renderFrameTrace()->finish(unshown, -1, -1, "render_err");
}

// To be called with the render thread stopped, as its callers do through stopThread(). The device
// and its context are kept.
void D3D11VideoRenderer::releaseFramePath() {
  for (auto& slot : slots_)
    slot = nullptr;
  next_slot_ = 0;
  opened_nv12_ = OpenedTexture();
  opened_bgra_ = OpenedTexture();
  fallback_staging_ = nullptr;
}

void D3D11VideoRenderer::release() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (thread_.joinable())
    RTC_LOG(LS_INFO) << kTag << " released";
  stopThread();
  releaseFramePath();
  // sharedDevice() hands out the address of this member, so whoever still holds that pointer sees
  // the reset value from now on.
  shared_device_ = RendererDeviceInfo();
  // The thread that measured the window has ended: nothing is drawn any more.
  viewport_width_ = 0;
  viewport_height_ = 0;
}

RendererDeviceInfo* D3D11VideoRenderer::sharedDevice() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!initialized_ || !device_ || !context_)
    return nullptr;
  // The device is multithread-protected: its context needs no lock of the caller's.
  shared_device_ = RendererDeviceInfo{device_.get(), context_.get(), nullptr};
  return &shared_device_;
}

// A return of 0 means that the picture was put into the mailbox, not that it was shown: a newer
// frame may replace it, or drawing it may fail later. Use waitForPresented() to learn about the
// present.
int D3D11VideoRenderer::renderFrame(const std::shared_ptr<IVideoFrame>& frame) {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (!initialized_ || !frame)
    return -1;
  const std::shared_ptr<internal::RenderFrameTrace> tracer = internal::renderFrameTrace();
  PreparedPicture picture;
  // The frame's address is the key under which the trace finds it. An id of 0 stands for an
  // untraced picture, and the clock is then not read at all.
  picture.trace = tracer->handToRenderer(reinterpret_cast<uintptr_t>(frame.get()));
  picture.entry_us = picture.trace != 0 ? tracer->nowMicros() : 0;
  picture.width = frame->width();
  picture.height = frame->height();
  picture.rotation = frame->rotation();
  picture.full_range = internal::isFullRangeFrame(*frame);
  // The starting assumption: the render thread reads the frame's planes itself. prepareTexture()
  // changes the source when it finds a shorter way, and leaves it alone when the frame must be
  // converted.
  picture.source = PreparedPicture::Source::kFrame;
  picture.frame = frame;
  // If the cast fails despite the type, the pointer is null and the frame goes on as a plain frame
  // for the render thread to convert.
  auto* texture_frame = frame->type() == VideoFrameType::D3D11Texture
                            ? dynamic_cast<internal::D3D11TextureFrame*>(frame.get())
                            : nullptr;
  // Nothing is published after a failure, so the window goes on showing what it showed before. The
  // trace has to be closed here because no later step will see this picture.
  if (texture_frame && !prepareTexture(frame, *texture_frame, &picture)) {
    tracer->finish(picture.trace, -1, -1, "render_err");
    return -1;
  }
  picture.publish_us = picture.trace != 0 ? tracer->nowMicros() : 0;
  publish(std::move(picture));
  return 0;
}

// Picks the way a texture reaches the render thread. Decoder pictures marked as cropped to the
// frame size are passed on uncopied; other NV12-family and RGB textures are copied into a slot,
// directly on the same device or through a shared handle. An RGB texture without a handle goes
// through CPU memory, while an NV12 one without a handle is an error. Other formats stay with the
// frame. True means that the picture may be published.
bool D3D11VideoRenderer::prepareTexture(const std::shared_ptr<IVideoFrame>& frame,
                                        internal::D3D11TextureFrame& texture_frame, PreparedPicture* picture) {
  using namespace internal;
  ID3D11Texture2D* texture = texture_frame.d3d11Texture();
  if (!texture) {
    RTC_LOG(LS_ERROR) << kTag << ": D3D11 texture frame has no native texture";
    return false;
  }
  if (!texture_frame.d3d11Device()) {
    RTC_LOG(LS_ERROR) << kTag << ": D3D11 texture frame has no native device";
    return false;
  }
  // False as well when this renderer has no device, since the frame's device was just found to be
  // non-null.
  const bool same_device = texture_frame.d3d11Device() == device_.get();
  // A decoder's frame from another device: offer ours, so it decodes here from its next key frame.
  if (!same_device && texture_frame.decodeBinding() && device_ && context_)
    texture_frame.decodeBinding()->offer(device_.get(), context_.get());
  D3D11_TEXTURE2D_DESC desc;
  texture->GetDesc(&desc);
  const HANDLE handle = texture_frame.sharedHandle();
  const bool nv12_family =
      desc.Format == DXGI_FORMAT_NV12 || desc.Format == DXGI_FORMAT_P010 || desc.Format == DXGI_FORMAT_P016;
  if (nv12_family && texture_frame.cropToFrameSize()) {
    // The decoder's own picture: drawn from its texture, which the frame keeps until then.
    if (!same_device && !handle) {
      RTC_LOG(LS_ERROR) << kTag << ": Cross-device direct NV12 frame without shared handle";
      return false;
    }
    picture->source = PreparedPicture::Source::kDirect;
    picture->frame = frame;
    picture->texture = rtc::scoped_refptr<ID3D11Texture2D>(texture);
    // A null handle tells upload_direct that the texture already lives on this device and needs no
    // opening.
    picture->shared_handle = same_device ? nullptr : handle;
    return true;
  }
  if (nv12_family) {
    if (same_device)
      return stage(texture, picture);
    if (!handle) {
      RTC_LOG(LS_ERROR) << kTag << ": Cross-device NV12 texture without shared handle";
      return false;
    }
    if (!openShared(&opened_nv12_, handle, "NV12"))
      return false;
    // Taken and given back with key 0, so the producer must use the same key. The result of
    // stage() is kept in a variable because the mutex has to be released after a failed copy too.
    if (opened_nv12_.mutex && opened_nv12_.mutex->AcquireSync(0, kKeyedMutexTimeoutMs) != S_OK) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to acquire NV12 keyed mutex";
      return false;
    }
    const bool staged = stage(opened_nv12_.texture.get(), picture);
    if (opened_nv12_.mutex)
      opened_nv12_.mutex->ReleaseSync(0);
    return staged;
  }
  if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM && desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM) {
    // No plane layout to draw from: the render thread converts the frame on the CPU.
    return true;
  }
  if (same_device)
    return stage(texture, picture);
  // Without a handle the other device's texture cannot be opened here, so its pixels travel
  // through memory that the CPU can read.
  if (!handle)
    return stageThroughCpu(texture, picture);
  if (!openShared(&opened_bgra_, handle, "BGRA"))
    return false;
  if (opened_bgra_.mutex && opened_bgra_.mutex->AcquireSync(0, kKeyedMutexTimeoutMs) != S_OK) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to acquire BGRA keyed mutex";
    return false;
  }
  const bool staged = stage(opened_bgra_.texture.get(), picture);
  if (opened_bgra_.mutex)
    opened_bgra_.mutex->ReleaseSync(0);
  return staged;
}

bool D3D11VideoRenderer::openShared(OpenedTexture* opened, internal::HANDLE handle, const char* kind) {
  // One texture is remembered per kind. A producer that keeps its handle pays for opening once;
  // one that alternates between two handles pays on each picture.
  if (opened->texture && opened->handle == handle)
    return true;
  *opened = OpenedTexture();
  const internal::HRESULT hr = device_ ? device_->OpenSharedResource(handle, &opened->texture) : internal::E_FAIL;
  if (internal::FAILED(hr) || !opened->texture) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to open shared " << kind << " texture: 0x" << internal::formatHresultHex(hr);
    *opened = OpenedTexture();
    return false;
  }
  // Null for a texture without a keyed mutex; the callers then copy without locking.
  opened->mutex = opened->texture->keyedMutex();
  opened->handle = handle;
  RTC_LOG(LS_VERBOSE) << kTag << ": Opened shared " << kind << " texture for cross-device rendering";
  return true;
}

// Hands out the three slots in turn: 0, 1, 2, 0. A slot is reused when format, width and height
// all match and is replaced otherwise; a picture that still refers to the old texture keeps it
// alive by its own reference. The index moves on before the texture is created, so a failed
// creation uses up its turn and the next call tries the following slot.
internal::ID3D11Texture2D* D3D11VideoRenderer::nextSlot(const internal::D3D11_TEXTURE2D_DESC& source) {
  using namespace internal;
  rtc::scoped_refptr<ID3D11Texture2D>& slot = slots_[next_slot_];
  next_slot_ = (next_slot_ + 1) % 3;
  if (slot) {
    D3D11_TEXTURE2D_DESC held;
    slot->GetDesc(&held);
    if (held.Format == source.Format && held.Width == source.Width && held.Height == source.Height)
      return slot.get();
  }
  slot = nullptr;
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = source.Width;
  desc.Height = source.Height;
  desc.Format = source.Format;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  const HRESULT hr = device_ ? device_->CreateTexture2D(&desc, nullptr, &slot) : E_FAIL;
  if (FAILED(hr) || !slot) {
    RTC_LOG(LS_ERROR) << kTag << ": stage: CreateTexture2D " << desc.Width << "x" << desc.Height
                      << " fmt=" << static_cast<int>(desc.Format) << " failed: 0x" << formatHresultHex(hr);
    slot = nullptr;
    return nullptr;
  }
  return slot.get();
}

bool D3D11VideoRenderer::stage(internal::ID3D11Texture2D* source, PreparedPicture* picture) {
  using namespace internal;
  D3D11_TEXTURE2D_DESC desc;
  source->GetDesc(&desc);
  ID3D11Texture2D* slot = nextSlot(desc);
  if (!slot)
    return false;
  context_->CopySubresourceRegion(slot, 0, 0, 0, 0, source, 0, nullptr);
  picture->source = PreparedPicture::Source::kSlot;
  picture->texture = rtc::scoped_refptr<ID3D11Texture2D>(slot);
  // The pixels are in the slot now, so this picture lets go of the frame and the producer can have
  // its texture back before anything is drawn.
  picture->frame = nullptr;
  return true;
}

// Carries a texture between two devices that share no handle: copy into a readable texture on the
// source's device, map it, then write the mapped rows into a slot on this device. The readable
// texture is kept for the next picture.
bool D3D11VideoRenderer::stageThroughCpu(internal::ID3D11Texture2D* source, PreparedPicture* picture) {
  using namespace internal;
  D3D11_TEXTURE2D_DESC desc;
  source->GetDesc(&desc);
  rtc::scoped_refptr<ID3D11DeviceContext> source_context;
  source->device()->GetImmediateContext(&source_context);
  if (!source_context) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to get source device context";
    return false;
  }
  D3D11_TEXTURE2D_DESC held;
  if (fallback_staging_)
    fallback_staging_->GetDesc(&held);
  // `held` is filled only if a staging texture exists, so the null test must stay first. The
  // device is compared as well as the shape, because a texture can be used only with the context
  // of the device that made it.
  if (!fallback_staging_ || fallback_staging_->device() != source->device() || held.Width != desc.Width ||
      held.Height != desc.Height || held.Format != desc.Format) {
    fallback_staging_ = nullptr;
    D3D11_TEXTURE2D_DESC staging;
    staging.Width = desc.Width;
    staging.Height = desc.Height;
    staging.Format = desc.Format;
    staging.Usage = D3D11_USAGE_STAGING;
    staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    const HRESULT hr = source->device()->CreateTexture2D(&staging, nullptr, &fallback_staging_);
    if (FAILED(hr)) {
      RTC_LOG(LS_ERROR) << kTag << ": Failed to create staging texture " << desc.Width << "x" << desc.Height
                        << " (fmt=" << static_cast<int>(desc.Format) << " misc=" << desc.MiscFlags << "): 0x"
                        << formatHresultHex(hr);
      fallback_staging_ = nullptr;
      return false;
    }
    RTC_LOG(LS_VERBOSE) << kTag << ": Created cached staging texture (fallback): " << desc.Width << "x"
                        << desc.Height;
  }
  rtc::scoped_refptr<IDXGIKeyedMutex> mutex =
      (desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) ? source->keyedMutex() : nullptr;
  if (mutex && mutex->AcquireSync(0, kKeyedMutexTimeoutMs) != S_OK)
    return false;
  source_context->CopySubresourceRegion(fallback_staging_.get(), 0, 0, 0, 0, source, 0, nullptr);
  // The producer is held off just for the copy. What follows reads the private staging texture and
  // needs no lock on the source.
  if (mutex)
    mutex->ReleaseSync(0);
  D3D11_MAPPED_SUBRESOURCE mapped;
  const HRESULT hr = source_context->Map(fallback_staging_.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr)) {
    RTC_LOG(LS_ERROR) << kTag << ": Failed to map staging texture: 0x" << formatHresultHex(hr);
    return false;
  }
  ID3D11Texture2D* slot = nextSlot(desc);
  // The row pitch is handed over with the data because mapped rows may be longer than the pixels
  // in them.
  if (slot)
    context_->UpdateSubresource(slot, 0, mapped.pData, mapped.RowPitch);
  // Comes before the check of `slot`, so the staging texture is unmapped on failure too and can be
  // copied into next time.
  source_context->Unmap(fallback_staging_.get(), 0);
  if (!slot)
    return false;
  picture->source = PreparedPicture::Source::kSlot;
  picture->texture = rtc::scoped_refptr<ID3D11Texture2D>(slot);
  picture->frame = nullptr;
  return true;
}

void D3D11VideoRenderer::publish(PreparedPicture picture) {
  uint64_t superseded = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts a drop only when a picture was really waiting; replacing an empty mailbox is the
    // normal case.
    if (pending_.source != PreparedPicture::Source::kNone) {
      const int64_t dropped = ++dropped_;
      if (dropped % 300 == 0) {
        RTC_LOG(LS_VERBOSE) << "renderer: dropped " << dropped << " undisplayed frames (render thread behind)";
      }
    }
    superseded = dropPendingLocked();
    pending_ = std::move(picture);
  }
  wake_.notify_all();
  // Runs after mutex_ is released, so tracing never holds up the render thread. The id is 0 when
  // the mailbox was empty or its picture was untraced.
  internal::renderFrameTrace()->finish(superseded, -1, -1, "superseded");
}

// The caller holds mutex_. Resetting the picture drops its references to frame and texture; the
// trace id is returned so that the caller can close it outside the lock.
uint64_t D3D11VideoRenderer::dropPendingLocked() {
  const uint64_t trace = pending_.trace;
  pending_ = PreparedPicture();
  return trace;
}

// Asks for a black window without waiting for it. state_mutex_ is not taken, so this returns even
// while another thread is busy in initialize() or renderFrame(). A picture published afterwards is
// drawn instead of the black.
void D3D11VideoRenderer::clear() {
  uint64_t superseded = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    superseded = dropPendingLocked();
    clear_requested_ = true;
  }
  wake_.notify_all();
  internal::renderFrameTrace()->finish(superseded, -1, -1, "superseded");
}

// `count` is the total since the last initialize(), not a number of further pictures: after five
// presents, 6 waits for the next one and 5 returns at once. Failed pictures wake the wait but do
// not raise the total, and a black window from clear() does not count. False means that the time
// ran out.
bool D3D11VideoRenderer::waitForPresented(int64_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return presented_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [&] { return presented_.load() >= count; });
}

// Body of the render thread: set-up, answer to initialize(), one pass per wake-up, then clean-up.
// Each early return must set `started` first, because initialize() is blocked on it while holding
// state_mutex_. The GL context is current on this thread alone, so all GL calls stay in here.
void D3D11VideoRenderer::renderLoop(uintptr_t window_id, std::shared_ptr<std::promise<bool>> started) {
  std::unique_ptr<internal::XConnection> connection = internal::XConnection::open();
  Display* display = connection ? connection->display() : nullptr;
  const Window window = static_cast<Window>(window_id);
  int error_base = 0;
  int event_base = 0;
  XWindowAttributes attributes;
  bool window_ok = false;
  const bool has_glx = display && glXQueryExtension(display, &error_base, &event_base);
  if (has_glx) {
    // Xlib's default handler ends the process on an error, and a bad window id is reported as such
    // an error. The scope catches it so that it becomes an ordinary failure.
    internal::XErrorScope trap(*connection);
    window_ok = XGetWindowAttributes(display, window, &attributes) != 0;
    window_ok = trap.finish() == 0 && window_ok;
  }
  if (!window_ok) {
    if (has_glx) {
      RTC_LOG(LS_ERROR) << "Invalid window handle";
    } else {
      RTC_LOG(LS_WARNING) << kTag << ": no GLX on the display " << reinterpret_cast<void*>(window_id);
    }
    started->set_value(false);
    return;
  }
  // A framebuffer configuration of the window's own visual.
  static const int kConfigAttributes[] = {GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                                          GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                                          GLX_BLUE_SIZE, 8, None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), kConfigAttributes, &count);
  GLXFBConfig chosen = nullptr;
  // The window already has its visual, and GLX refuses to make a context current on a window whose
  // visual does not match. Hence the search among the configurations for one with the same id.
  const VisualID visual_id = XVisualIDFromVisual(attributes.visual);
  for (int i = 0; configs && i < count && !chosen; ++i) {
    XVisualInfo* info = glXGetVisualFromFBConfig(display, configs[i]);
    if (info && info->visualid == visual_id)
      chosen = configs[i];
    // Each visual description is allocated by Xlib and freed on every pass, match or not. The
    // chosen configuration is a handle and stays valid after the array that listed it is freed.
    if (info)
      XFree(info);
  }
  if (configs)
    XFree(configs);
  using CreateContext = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
  auto create_context = reinterpret_cast<CreateContext>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
  GLXContext context = nullptr;
  if (chosen && create_context) {
    static const int kContextAttributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 3, GLX_CONTEXT_MINOR_VERSION_ARB, 3,
                                             GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    // A server that cannot provide version 3.3 answers with an X error, which would otherwise end
    // the process instead of leading to the warning below.
    internal::XErrorScope trap(*connection);
    context = create_context(display, chosen, nullptr, True, kContextAttributes);
    if (trap.finish() != 0)
      context = nullptr;
  }
  Gl gl;
  // The order matters: the context is made current first, and the entry points are loaded only
  // once that has worked.
  bool ready = context && glXMakeCurrent(display, window, context) && gl.load();
  if (ready) {
    auto compile = [&](GLenum type, const std::string& source) {
      GLuint shader = gl.glCreateShader(type);
      const char* text = source.c_str();
      gl.glShaderSource(shader, 1, &text, nullptr);
      gl.glCompileShader(shader);
      GLint ok = 0;
      gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
      return ok ? shader : 0u;
    };
    const GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
    for (int mode = 0; mode < kShaderModes && ready; ++mode) {
      const GLuint fs = compile(GL_FRAGMENT_SHADER, "#version 330 core\n#define MODE " + std::to_string(mode) +
                                                        "\n" + kFragmentShader);
      const GLuint program = gl.glCreateProgram();
      gl.programs[mode] = program;
      // If either shader failed to compile, the program is left unlinked. Its link status then
      // reads 0, which ends the loop through `ready`, so both kinds of failure take one path.
      if (vs && fs) {
        gl.glAttachShader(program, vs);
        gl.glAttachShader(program, fs);
        gl.glLinkProgram(program);
      }
      GLint linked = 0;
      gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
      // A shader attached to a program is only marked here and goes away with the program; 0, from
      // a failed compile, is ignored by GL.
      gl.glDeleteShader(fs);
      ready = linked != 0;
      if (ready) {
        gl.glUseProgram(program);
        // Sampler settings belong to the program and last, so binding the planes to units 0, 1 and
        // 2 is done once and not per picture.
        gl.glUniform1i(gl.glGetUniformLocation(program, "plane0"), 0);
        gl.glUniform1i(gl.glGetUniformLocation(program, "plane1"), 1);
        gl.glUniform1i(gl.glGetUniformLocation(program, "plane2"), 2);
        gl.ranges[mode] = gl.glGetUniformLocation(program, "range");
      }
    }
    gl.glDeleteShader(vs);
  }
  if (!ready) {
    RTC_LOG(LS_WARNING) << kTag << ": OpenGL 3.3 core through GLX unavailable for window "
                        << reinterpret_cast<void*>(window_id);
    // Destroying the context also frees the programs made so far, so they need no clean-up of
    // their own on this path.
    if (context) {
      glXMakeCurrent(display, None, nullptr);
      glXDestroyContext(display, context);
    }
    started->set_value(false);
    return;
  }
  gl.glGenVertexArrays(1, &gl.vao);
  gl.glBindVertexArray(gl.vao);
  gl.glGenBuffers(1, &gl.vbo);
  gl.glBindBuffer(GL_ARRAY_BUFFER, gl.vbo);
  gl.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
  // Each vertex is four floats, 16 bytes: position at offset 0 and texture coordinate at offset 8.
  // The array in the drawing step is laid out to match.
  gl.glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), reinterpret_cast<void*>(2 * sizeof(float)));
  gl.glEnableVertexAttribArray(0);
  gl.glEnableVertexAttribArray(1);
  gl.glGenFramebuffers(1, &gl.framebuffer);
  glGenTextures(3, gl.textures);
  for (GLuint texture : gl.textures) {
    glBindTexture(GL_TEXTURE_2D, texture);
    // GL's default minifying filter wants mipmaps; these textures have one level and would count
    // as incomplete with it, so a filter must be set before use.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  // The default of 4 would round each row up to a multiple of four bytes and skew single-byte
  // planes, such as a luma row of 5 pixels with a stride of 5.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // A picture drawn at its own size puts every pixel on a texel centre: it is sampled without
  // filtering, which costs llvmpipe far less per pixel. Chroma is then repeated, as the CPU
  // renderer's conversion does.
  bool nearest = false;
  // `nearest` mirrors what the textures hold now; it starts false because they were created with
  // GL_LINEAR. Changing a filter anywhere else would make the early return wrong.
  auto set_filter = [&](bool use_nearest) {
    if (use_nearest == nearest)
      return;
    nearest = use_nearest;
    const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
    for (int unit = 0; unit < 3; ++unit) {
      gl.glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, gl.textures[unit]);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
  };
  // Stored before the promise is set, so the window's size is known by the time initialize()
  // returns.
  viewport_width_ = attributes.width;
  viewport_height_ = attributes.height;
  RTC_LOG(LS_INFO) << kTag << ": OpenGL " << reinterpret_cast<const char*>(glGetString(GL_VERSION)) << " ("
                   << reinterpret_cast<const char*>(glGetString(GL_RENDERER)) << ") on window "
                   << reinterpret_cast<void*>(window_id) << " " << attributes.width << "x" << attributes.height;
  started->set_value(true);

  // What each texture unit holds, so that a picture of the same layout only replaces the texels.
  struct UnitShape {
    GLint internal_format = 0;
    int width = 0;
    int height = 0;
  } shapes[3];
  auto upload = [&](int unit, GLint internal_format, int width, int height, GLenum format, GLenum type,
                    const void* data, int row_pixels) {
    // Selects the unit itself, so callers need not care which one was active before. `row_pixels`
    // is the source's row length in texels, not bytes: an interleaved chroma row of 1280 bytes is
    // 640 two-byte texels.
    gl.glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, gl.textures[unit]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_pixels);
    UnitShape& shape = shapes[unit];
    // Replacing texels keeps the storage that is there; a new format or size allocates it again
    // and is then remembered in `shapes`.
    if (shape.internal_format == internal_format && shape.width == width && shape.height == height) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, type, data);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, format, type, data);
      shape = {internal_format, width, height};
    }
  };
  // Where a picture of `pw` x `ph` (as shown, after any turn) goes in a W x H window: fill stretches
  // the whole picture over the window, fit keeps its shape with bars.
  bool fill = false;  // the scale mode, read once per picture
  auto placement = [&](int pw, int ph, int W, int H) {
    return fill ? internal::PicturePlacement{{0, 0, pw, ph}, {0, 0, W, H}} : internal::placePicture(pw, ph, W, H, false);
  };
  // A picture neither mirrored nor turned is converted and scaled on the CPU and put into the window
  // by a framebuffer blit at its own size, one unfiltered texel a pixel: on llvmpipe the YUV
  // shader's three samples a pixel cost more, filtered ones (a picture scaled) far more.
  internal::BgraPicture plain;
  bool full_range = false;  // the range of the picture being drawn
  // `planes` is taken by value because the range is filled in here. Just the target size of the
  // placement is used, as prepare() scales the whole picture to it; the position follows when
  // drawing.
  auto upload_plain = [&](internal::BgraPicture::Planes planes, int W, int H) {
    const internal::PicturePlacement placed = placement(planes.width, planes.height, W, H);
    planes.full_range = full_range;
    if (!plain.prepare(planes, placed.target.width, placed.target.height))
      return -1;
    upload(0, GL_RGBA, plain.width(), plain.height(), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, plain.data(),
           plain.width());
    return kPlainMode;
  };
  // Uploads a CPU frame of type 0 to 5, as a plain picture for a W x H window when `as_plain`;
  // the shader mode or kPlainMode, or -1.
  auto upload_frame = [&](const IVideoFrame& frame, bool as_plain, int W, int H) {
    const int w = frame.width();
    const int h = frame.height();
    if (as_plain) {
      // The layout starts as I420, which is why case 0 below does not set it.
      internal::BgraPicture::Planes planes;
      planes.width = w;
      planes.height = h;
      planes.data[0] = frame.dataY();
      planes.stride[0] = frame.strideY();
      switch (static_cast<int>(frame.type())) {
        case 0:
          planes.data[1] = frame.dataU();
          planes.stride[1] = frame.strideU();
          planes.data[2] = frame.dataV();
          planes.stride[2] = frame.strideV();
          return upload_plain(planes, W, H);
        case 1:
        case 2:
          planes.layout = frame.type() == VideoFrameType::NV12 ? internal::BgraPicture::Layout::kNV12
                                                               : internal::BgraPicture::Layout::kNV21;
          planes.data[1] = frame.dataUV();
          planes.stride[1] = frame.strideUV();
          return upload_plain(planes, W, H);
        case 4:
        case 5:
          planes.layout = static_cast<int>(frame.type()) == 4 ? internal::BgraPicture::Layout::kRGBA
                                                               : internal::BgraPicture::Layout::kBGRA;
          return upload_plain(planes, W, H);
      }
      return -1;
    }
    switch (static_cast<int>(frame.type())) {
      case 0:
        upload(0, GL_R8, w, h, GL_RED, GL_UNSIGNED_BYTE, frame.dataY(), frame.strideY());
        // Chroma has half the size rounded up: a 5 x 3 picture has 3 x 2 chroma samples. Rounding
        // down would lose the last column and row.
        upload(1, GL_R8, (w + 1) / 2, (h + 1) / 2, GL_RED, GL_UNSIGNED_BYTE, frame.dataU(), frame.strideU());
        upload(2, GL_R8, (w + 1) / 2, (h + 1) / 2, GL_RED, GL_UNSIGNED_BYTE, frame.dataV(), frame.strideV());
        return 0;
      case 1:
      case 2:
        upload(0, GL_R8, w, h, GL_RED, GL_UNSIGNED_BYTE, frame.dataY(), frame.strideY());
        // The stride is in bytes and a texel holds two of them, hence the halving.
        upload(1, GL_RG8, (w + 1) / 2, (h + 1) / 2, GL_RG, GL_UNSIGNED_BYTE, frame.dataUV(), frame.strideUV() / 2);
        return static_cast<int>(frame.type());
      case 4:
        upload(0, GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE, frame.dataY(), frame.strideY() / 4);
        return 3;
      case 5:
        // GL swaps the channels while it uploads, so both packed orders can share the RGB program.
        upload(0, GL_RGBA8, w, h, GL_BGRA, GL_UNSIGNED_BYTE, frame.dataY(), frame.strideY() / 4);
        return 3;
    }
    return -1;
  };
  // Uploads the top-left `w` x `h` of a texture straight from its memory, as a plain picture for a
  // W x H window when `as_plain` and its format allows; the shader mode or kPlainMode, or -1.
  // A planar texture's chroma rows follow all of its luma rows.
  auto upload_texture = [&](const internal::ID3D11Texture2D& texture, int w, int h, bool as_plain, int W, int H) {
    internal::D3D11_TEXTURE2D_DESC desc;
    texture.GetDesc(&desc);
    // The picture may be smaller than the texture that holds it, but no more than the texture
    // contains is read.
    w = std::min(w, static_cast<int>(desc.Width));
    h = std::min(h, static_cast<int>(desc.Height));
    const uint8_t* base = texture.sliceData(0);
    const int pitch = static_cast<int>(texture.rowPitch());
    if (!base || w < 1 || h < 1)
      return -1;
    // Counted with the texture's height, not the picture's. For a 1080-row picture in a 1088-row
    // texture with a pitch of 1920, chroma starts at 1088 * 1920 = 2088960; 1080 rows would land
    // in the luma padding.
    const uint8_t* chroma = base + static_cast<size_t>(desc.Height) * pitch;
    // P010 and P016 are not listed because BgraPicture has no sixteen-bit layout; they go through
    // the shader even when the picture is neither turned nor mirrored.
    if (as_plain && (desc.Format == internal::DXGI_FORMAT_NV12 || desc.Format == internal::DXGI_FORMAT_B8G8R8A8_UNORM ||
                     desc.Format == internal::DXGI_FORMAT_R8G8B8A8_UNORM)) {
      internal::BgraPicture::Planes planes;
      planes.width = w;
      planes.height = h;
      planes.data[0] = base;
      planes.stride[0] = pitch;
      planes.data[1] = chroma;
      planes.stride[1] = pitch;
      planes.layout = desc.Format == internal::DXGI_FORMAT_NV12 ? internal::BgraPicture::Layout::kNV12
                      : desc.Format == internal::DXGI_FORMAT_B8G8R8A8_UNORM ? internal::BgraPicture::Layout::kBGRA
                                                                           : internal::BgraPicture::Layout::kRGBA;
      return upload_plain(planes, W, H);
    }
    switch (desc.Format) {
      case internal::DXGI_FORMAT_NV12:
        upload(0, GL_R8, w, h, GL_RED, GL_UNSIGNED_BYTE, base, pitch);
        upload(1, GL_RG8, (w + 1) / 2, (h + 1) / 2, GL_RG, GL_UNSIGNED_BYTE, chroma, pitch / 2);
        return 1;
      case internal::DXGI_FORMAT_P010:
      case internal::DXGI_FORMAT_P016:
        // Sixteen-bit samples normalise to the same range as eight-bit ones.
        upload(0, GL_R16, w, h, GL_RED, GL_UNSIGNED_SHORT, base, pitch / 2);
        // A chroma texel is two sixteen-bit samples, four bytes, so the pitch in bytes is divided
        // by 4 where the luma plane divides by 2.
        upload(1, GL_RG16, (w + 1) / 2, (h + 1) / 2, GL_RG, GL_UNSIGNED_SHORT, chroma, pitch / 4);
        return 1;
      case internal::DXGI_FORMAT_B8G8R8A8_UNORM:
        upload(0, GL_RGBA8, w, h, GL_BGRA, GL_UNSIGNED_BYTE, base, pitch / 4);
        return 3;
      case internal::DXGI_FORMAT_R8G8B8A8_UNORM:
        upload(0, GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE, base, pitch / 4);
        return 3;
      default:
        return -1;
    }
  };

  // Decoder textures drawn without a copy, as opened on this device, by the texture they came in.
  struct DirectEntry {
    // Holds a reference to the texture whose address is the map's key. Without it the address
    // could be given to a new texture, which would then find the wrong entry.
    rtc::scoped_refptr<internal::ID3D11Texture2D> source;
    rtc::scoped_refptr<internal::ID3D11Texture2D> opened;
    rtc::scoped_refptr<internal::IDXGIKeyedMutex> mutex;
    uint64_t last_use = 0;
  };
  std::unordered_map<const internal::ID3D11Texture2D*, DirectEntry> direct_views;
  uint64_t pickups = 0;
  static std::atomic<int> open_failures_logged{0};
  // Uploads a decoder picture from its own texture under the texture's keyed mutex.
  // `error`: set to the text to log once the failure is counted.
  auto upload_direct = [&](const PreparedPicture& picture, bool as_plain, int W, int H, const char** error) {
    // Counts direct pictures, not frames of other kinds, so entries do not age while other sources
    // are shown.
    const uint64_t n = ++pickups;
    auto found = direct_views.find(picture.texture.get());
    // The cache is swept when an unknown texture arrives, which is when a decoder has replaced its
    // set, and otherwise at each 300th pickup.
    if (found == direct_views.end() || n % 300 == 0) {
      for (auto it = direct_views.begin(); it != direct_views.end();) {
        // At pickup 300 an entry last used at 179 is dropped (121 > 120) and one used at 180
        // stays. The entry just found is spared, because `found` is used again after the sweep.
        if (it != found && n - it->second.last_use > kDirectExpiryPickups)
          it = direct_views.erase(it);
        else
          ++it;
      }
    }
    if (found == direct_views.end()) {
      DirectEntry entry;
      entry.source = picture.texture;
      // Set when the texture comes from another device; it is then opened on this one. Otherwise
      // the decoder's texture is used as it is.
      if (picture.shared_handle) {
        const internal::HRESULT hr = device_->OpenSharedResource(picture.shared_handle, &entry.opened);
        if (internal::FAILED(hr) || !entry.opened) {
          // Logged here, with the result code, so `error` stays null and the caller does not log a
          // second time. No entry is stored, which means the next picture from this texture tries
          // again.
          if (open_failures_logged.fetch_add(1) < kMaxOpenFailureLogs) {
            RTC_LOG(LS_ERROR) << kTag << ": direct NV12: OpenSharedResource failed: 0x"
                              << internal::formatHresultHex(hr);
          }
          return -1;
        }
      } else {
        entry.opened = picture.texture;
      }
      entry.mutex = entry.opened->keyedMutex();
      found = direct_views.emplace(picture.texture.get(), std::move(entry)).first;
    }
    DirectEntry& entry = found->second;
    entry.last_use = n;
    if (entry.mutex && entry.mutex->AcquireSync(0, kKeyedMutexTimeoutMs) != internal::S_OK) {
      *error = "direct NV12: AcquireSync failed";
      return -1;
    }
    // The upload copies the texels before it returns, so the texture is free again at once.
    const int mode = upload_texture(*entry.opened, picture.width, picture.height, as_plain, W, H);
    // Released whatever the upload returned; a decoder waiting for this mutex must not be held up
    // by a picture that could not be read.
    if (entry.mutex)
      entry.mutex->ReleaseSync(0);
    return mode;
  };

  // llvmpipe turns a way of drawing into machine code the first time it runs, which held the first
  // picture back by 100 to 200 ms (the next ones take a few): the usual way, a picture put into the
  // window at its own size, runs once here into the back buffer, which the first present draws
  // over before it is shown.
  {
    const uint32_t texels[4] = {};
    upload(0, GL_RGBA, 2, 2, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, texels, 2);
    glViewport(0, 0, 2, 2);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gl.framebuffer);
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gl.textures[0], 0);
    gl.glBlitFramebuffer(0, 0, 2, 2, 0, 0, 2, 2, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // Forces the work to happen now; GL could otherwise put it off until the first picture, which
    // is what this block is meant to avoid.
    glFinish();
  }
  while (true) {
    PreparedPicture picture;
    int64_t pickup_us = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || pending_.source != PreparedPicture::Source::kNone || clear_requested_; });
      // Stopping wins over a waiting picture, which stays in the mailbox for stopThread() to
      // discard.
      if (stop_)
        break;
      picture = std::move(pending_);
      // Moving a picture out does not reset its plain fields, so `source` would still say that one
      // is waiting and the next wait would return at once. The assignment empties the mailbox
      // properly.
      pending_ = PreparedPicture();
      if (picture.trace != 0)
        pickup_us = internal::renderFrameTrace()->nowMicros();
      // Without a picture the window is painted black below.
      clear_requested_ = false;
    }
    // clear() empties the mailbox, so a picture found with the clear request came after it.
    const bool has_picture = picture.source != PreparedPicture::Source::kNone;
    bool window_gone = false;
    {
      // The window is asked for its size on each pass, so a resize is picked up with the next
      // picture without handling X events. The request fails if the window is gone, and the scope
      // turns that into a flag.
      internal::XErrorScope trap(*connection);
      const bool known = XGetWindowAttributes(display, window, &attributes) != 0;
      window_gone = trap.finish() != 0 || !known;
    }
    if (window_gone) {
      // Its owner destroyed the window without releasing this renderer first: drawing into a
      // vanished window crashes Mesa's rasterizer, so nothing is drawn any more.
      if (has_picture) {
        ++failed_;
        internal::renderFrameTrace()->finish(picture.trace, -1, -1, "render_err");
        presented_changed_.notify_all();
      }
      // The thread goes back to waiting and does not end, so stop() requests and later pictures
      // are still answered; those pictures fail in the same way.
      continue;
    }
    const int W = attributes.width;
    const int H = attributes.height;
    viewport_width_ = W;
    viewport_height_ = H;
    // Picture as shown: mirrored, then turned clockwise.
    const int r = ((rotation_.load() + picture.rotation) % 360 + 360) % 360;
    // Read once per picture, so that a change of setting in the middle cannot give an upload made
    // for one orientation and a draw made for another.
    const bool mirrored = mirror_.load();
    fill = scale_mode_ != 0;
    const bool as_plain = r == 0 && !mirrored;
    // Upload first: a picture that cannot be drawn is dropped without a present.
    int mode = -1;
    const char* error = nullptr;
    int w = picture.width;
    int h = picture.height;
    full_range = picture.full_range;
    if (has_picture && W > 0 && H > 0) {
      switch (picture.source) {
        case PreparedPicture::Source::kFrame: {
          std::shared_ptr<IVideoFrame> frame = picture.frame;
          const int type = static_cast<int>(frame->type());
          // Types 0, 1, 2, 4 and 5 can be uploaded as they are; the rest are converted first. The
          // conversion may give null, which the next test turns into a failed picture.
          if (type < 0 || type > 5 || type == 3)
            frame = frame->toI420();
          if (frame && frame->width() > 0 && frame->height() > 0 && frame->dataY()) {
            // Taken from the frame that is really uploaded, as the placement below works with
            // these values.
            w = frame->width();
            h = frame->height();
            mode = upload_frame(*frame, as_plain, W, H);
          }
          break;
        }
        case PreparedPicture::Source::kSlot: {
          // The copies into the slots run under the same lock.
          std::lock_guard<std::recursive_mutex> lock(device_->contextLock());
          mode = upload_texture(*picture.texture, w, h, as_plain, W, H);
          break;
        }
        case PreparedPicture::Source::kDirect:
          // Takes no context lock: the slots are not involved, and the texture's own keyed mutex
          // guards the pixels.
          mode = upload_direct(picture, as_plain, W, H, &error);
          break;
        case PreparedPicture::Source::kNone:
          break;
      }
      if (mode < 0) {
        // Nothing has been drawn or swapped yet, so the window keeps its last picture. Waiters are
        // woken although the presented count stays the same, and go back to waiting.
        ++failed_;
        if (error)
          RTC_LOG(LS_ERROR) << kTag << ": " << error;
        internal::renderFrameTrace()->finish(picture.trace, -1, -1, "render_err");
        presented_changed_.notify_all();
        continue;
      }
    }
    const bool quarter = r == 90 || r == 270;
    // Size as shown: a 640 x 480 picture turned by 90 or 270 degrees is placed as 480 x 640.
    const int pw = quarter ? h : w;
    const int ph = quarter ? w : h;
    const internal::PicturePlacement placed = placement(pw, ph, W, H);
    const int dx = placed.target.x, dy = placed.target.y, dw = placed.target.width, dh = placed.target.height;
    glViewport(0, 0, W, H);
    // The bars, or the whole window without a picture; a picture that covers the window needs none.
    if (mode < 0 || dx > 0 || dy > 0 || dw < W || dh < H) {
      // After a swap the back buffer's contents are undefined, so whatever the picture does not
      // cover must be painted.
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    bool drawn = false;
    if (mode == kPlainMode) {
      gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gl.framebuffer);
      gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gl.textures[0], 0);
      // GL counts rows from the bottom, the placement from the top. In a window 600 high, a target
      // at y 10 with height 100 covers GL rows 490 to 590. The source rows are stored bottom
      // first, so the blit needs no flip.
      gl.glBlitFramebuffer(0, 0, plain.width(), plain.height(), dx, H - dy - dh, dx + dw, H - dy, GL_COLOR_BUFFER_BIT,
                           GL_NEAREST);
      // Only the read side was switched, the drawing side stayed on the window; it is set back so
      // that later reads refer to the window again.
      gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
      drawn = true;
    } else if (mode >= 0) {
      gl.glUseProgram(gl.programs[mode]);
      // The RGB program does not use `range`, so its location is -1 and there is nothing to set.
      if (gl.ranges[mode] >= 0)
        gl.glUniform3fv(gl.ranges[mode], 1, full_range ? kFullRange : kLimitedRange);
      // The part of the picture to show, as fractions of its size after the turn; a placement
      // showing the whole picture gives 0, 0, 1, 1.
      const double u0 = static_cast<double>(placed.shown.x) / pw;
      const double v0 = static_cast<double>(placed.shown.y) / ph;
      const double u1 = u0 + static_cast<double>(placed.shown.width) / pw;
      const double v1 = v0 + static_cast<double>(placed.shown.height) / ph;
      auto texcoord = [&](double u, double v, float* out) {
        double tu = u;
        double tv = v;
        // Maps a point of the shown picture back to the stored one. At 90 degrees the window's top
        // left (0, 0) reads (0, 1), the stored bottom left, which is where a clockwise turn brings
        // that corner.
        if (r == 90) {
          tu = v;
          tv = 1 - u;
        } else if (r == 180) {
          tu = 1 - u;
          tv = 1 - v;
        } else if (r == 270) {
          tu = 1 - v;
          tv = u;
        }
        // Applied last when mapping backwards, which means first to the picture: it is mirrored
        // and then turned. The other order would turn a mirrored picture the wrong way.
        if (mirrored)
          tu = 1 - tu;
        out[0] = static_cast<float>(tu);
        out[1] = static_cast<float>(tv);
      };
      // Corners in strip order: top left, top right, bottom left, bottom right. The zeros are
      // places for the texture coordinates, written at 2, 6, 10 and 14. The top corners get v0
      // because the first uploaded row is the picture's top.
      float vertices[16] = {-1, 1, 0, 0, 1, 1, 0, 0, -1, -1, 0, 0, 1, -1, 0, 0};
      texcoord(u0, v0, &vertices[2]);
      texcoord(u1, v0, &vertices[6]);
      texcoord(u0, v1, &vertices[10]);
      texcoord(u1, v1, &vertices[14]);
      gl.glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STREAM_DRAW);
      // Unfiltered sampling needs the target to be as large as the turned picture and nothing to
      // be cut off; otherwise texels and pixels do not line up. The comparisons with 0 and 1 are
      // exact because 0 / n and n / n are.
      set_filter(dw == pw && dh == ph && u0 == 0 && v0 == 0 && u1 == 1 && v1 == 1);
      // The corners at -1 and 1 span the viewport, so moving it places the picture and leaves the
      // bars untouched.
      glViewport(dx, H - dy - dh, dw, dh);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      drawn = true;
    }
    const std::shared_ptr<internal::RenderFrameTrace> tracer = internal::renderFrameTrace();
    const int64_t present_call_us = picture.trace != 0 ? tracer->nowMicros() : 0;
    glXSwapBuffers(display, window);
    // Waits until GL has finished, so the presented time read below includes the drawing and not
    // just the queueing of it.
    glFinish();
    if (picture.trace != 0 && drawn) {
      // GLX reports no on-screen time: the frame ends as presented.
      tracer->setRenderTimes(picture.trace, picture.entry_us, picture.publish_us, pickup_us, present_call_us);
      tracer->finish(picture.trace, tracer->nowMicros(), -1, "presented");
    } else {
      // Also reached when just black was painted; there is no picture then and the id is 0.
      tracer->finish(picture.trace, -1, -1, "render_err");
    }
    // The frame (and with it a decoder's texture) goes back before anyone hears of the present.
    picture = PreparedPicture();
    {
      // The count is atomic, yet it is raised under the mutex: waitForPresented() tests it under
      // the same lock, and a change between its test and its sleep would be missed.
      std::lock_guard<std::mutex> lock(mutex_);
      if (has_picture)
        ++presented_;
    }
    presented_changed_.notify_all();
  }
  // The objects are deleted while the context is still current. It is then detached and destroyed
  // before `connection` goes out of scope, since both calls need the display.
  glDeleteTextures(3, gl.textures);
  gl.glDeleteFramebuffers(1, &gl.framebuffer);
  gl.glDeleteBuffers(1, &gl.vbo);
  gl.glDeleteVertexArrays(1, &gl.vao);
  for (GLuint program : gl.programs)
    gl.glDeleteProgram(program);
  glXMakeCurrent(display, None, nullptr);
  glXDestroyContext(display, context);
}

}  // namespace halvo
