#include "platform/linux/render/d3d11_video_renderer.h"

#include <GL/glx.h>
#include <GL/glext.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/linux/capture/x_connection.h"
#include "platform/linux/gpu/d3d11_texture_frame.h"
#include "platform/linux/gpu/decode_device_binding.h"
#include "platform/linux/render/render_trace.h"
#include "rtc_base/logging.h"

namespace halvo {

namespace {

constexpr char kTag[] = "D3D11VideoRenderer";

constexpr char kVertexShader[] = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texcoord;
out vec2 uv;
void main() {
  uv = texcoord;
  gl_Position = vec4(position, 0.0, 1.0);
}
)";

// Limited-range BT.601, as decoded and captured video is coded.
constexpr char kFragmentShader[] = R"(#version 330 core
in vec2 uv;
out vec4 color;
uniform sampler2D plane0;
uniform sampler2D plane1;
uniform sampler2D plane2;
uniform int mode;  // 0 three planes, 1 interleaved UV, 2 interleaved VU, 3 RGB
void main() {
  if (mode == 3) {
    color = vec4(texture(plane0, uv).rgb, 1.0);
    return;
  }
  float y = texture(plane0, uv).r;
  vec2 c;
  if (mode == 0)
    c = vec2(texture(plane1, uv).r, texture(plane2, uv).r);
  else if (mode == 1)
    c = texture(plane1, uv).rg;
  else
    c = texture(plane1, uv).gr;
  y = 1.1643836 * (y - 0.0627451);
  c -= vec2(0.5019608);
  color = vec4(y + 1.5960268 * c.y, y - 0.3917623 * c.x - 0.8129676 * c.y, y + 2.0172321 * c.x, 1.0);
}
)";

}  // namespace

// The entry points past OpenGL 1.1, loaded through GLX.
struct D3D11VideoRenderer::Gl {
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
  X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                \
  X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)          \
  X(PFNGLGENBUFFERSPROC, glGenBuffers)                          \
  X(PFNGLBINDBUFFERPROC, glBindBuffer)                          \
  X(PFNGLBUFFERDATAPROC, glBufferData)                          \
  X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                    \
  X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)        \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray) \
  X(PFNGLACTIVETEXTUREPROC, glActiveTexture)
#define GL_DECLARE(type, name) type name = nullptr;
  GL_FUNCTIONS(GL_DECLARE)
#undef GL_DECLARE

  bool load() {
#define GL_LOAD(type, name)                                                                  \
  name = reinterpret_cast<type>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(#name))); \
  if (!name)                                                                                 \
    return false;
    GL_FUNCTIONS(GL_LOAD)
#undef GL_LOAD
    return true;
  }

  GLuint program = 0;
  GLuint vao = 0;
  GLuint vbo = 0;
  GLuint textures[3] = {};
  GLint mode = -1;
};

D3D11VideoRenderer::D3D11VideoRenderer() = default;

D3D11VideoRenderer::~D3D11VideoRenderer() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  stopThread();
}

int D3D11VideoRenderer::initialize(uintptr_t window) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  stopThread();
  if (window == 0)
    return -1;
  auto started = std::make_shared<std::promise<bool>>();
  std::future<bool> result = started->get_future();
  {
    std::lock_guard<std::mutex> state(mutex_);
    stop_ = false;
    clear_requested_ = false;
    dropPendingLocked();
  }
  presented_ = 0;
  if (!device_ &&
      internal::FAILED(internal::D3D11CreateDevice(internal::D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, &device_, &context_))) {
    device_ = nullptr;
    context_ = nullptr;
  }
  thread_ = std::thread([this, window, started] { renderLoop(window, started); });
  if (!result.get()) {
    thread_.join();
    return -1;
  }
  initialized_ = true;
  return 0;
}

void D3D11VideoRenderer::stopThread() {
  if (!thread_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  initialized_ = false;
  uint64_t unshown = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unshown = dropPendingLocked();
  }
  internal::renderFrameTrace()->finish(unshown, -1, -1, "render_err");
}

void D3D11VideoRenderer::release() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (thread_.joinable())
    RTC_LOG(LS_INFO) << kTag << " released";
  stopThread();
}

int D3D11VideoRenderer::renderFrame(const std::shared_ptr<IVideoFrame>& frame) {
  if (!initialized_ || !frame)
    return -1;
  // A decoder's frame from another device: offer ours, so it decodes here from its next key frame.
  if (frame->type() == VideoFrameType::D3D11Texture && device_ && context_) {
    auto* texture = dynamic_cast<internal::D3D11TextureFrame*>(frame.get());
    if (texture && texture->decodeBinding() && texture->d3d11Device() != device_.get())
      texture->decodeBinding()->offer(device_.get(), context_.get());
  }
  const std::shared_ptr<internal::RenderFrameTrace> tracer = internal::renderFrameTrace();
  const uint64_t trace = tracer->handToRenderer(reinterpret_cast<uintptr_t>(frame.get()));
  const int64_t entry = trace != 0 ? tracer->nowMicros() : 0;
  uint64_t superseded = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_)
      ++dropped_;
    superseded = dropPendingLocked();
    pending_ = frame;
    pending_trace_ = trace;
    pending_entry_us_ = entry;
    pending_publish_us_ = trace != 0 ? tracer->nowMicros() : 0;
  }
  wake_.notify_all();
  tracer->finish(superseded, -1, -1, "superseded");
  return 0;
}

uint64_t D3D11VideoRenderer::dropPendingLocked() {
  const uint64_t trace = pending_trace_;
  pending_ = nullptr;
  pending_trace_ = 0;
  return trace;
}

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

void D3D11VideoRenderer::setCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

bool D3D11VideoRenderer::waitForPresented(int64_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return presented_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                     [&] { return presented_.load() >= count; });
}

void D3D11VideoRenderer::renderLoop(uintptr_t window_id, std::shared_ptr<std::promise<bool>> started) {
  std::unique_ptr<internal::XConnection> connection = internal::XConnection::open();
  Display* display = connection ? connection->display() : nullptr;
  const Window window = static_cast<Window>(window_id);
  int error_base = 0;
  int event_base = 0;
  XWindowAttributes attributes;
  bool window_ok = false;
  if (display && glXQueryExtension(display, &error_base, &event_base)) {
    internal::XErrorScope trap(*connection);
    window_ok = XGetWindowAttributes(display, window, &attributes) != 0;
    window_ok = trap.finish() == 0 && window_ok;
  }
  if (!window_ok) {
    RTC_LOG(LS_WARNING) << kTag << ": no GLX on the display or invalid window " << reinterpret_cast<void*>(window_id);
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
  const VisualID visual_id = XVisualIDFromVisual(attributes.visual);
  for (int i = 0; configs && i < count && !chosen; ++i) {
    XVisualInfo* info = glXGetVisualFromFBConfig(display, configs[i]);
    if (info && info->visualid == visual_id)
      chosen = configs[i];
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
    internal::XErrorScope trap(*connection);
    context = create_context(display, chosen, nullptr, True, kContextAttributes);
    if (trap.finish() != 0)
      context = nullptr;
  }
  Gl gl;
  bool ready = context && glXMakeCurrent(display, window, context) && gl.load();
  if (ready) {
    auto compile = [&](GLenum type, const char* source) {
      GLuint shader = gl.glCreateShader(type);
      gl.glShaderSource(shader, 1, &source, nullptr);
      gl.glCompileShader(shader);
      GLint ok = 0;
      gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
      return ok ? shader : 0u;
    };
    const GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
    const GLuint fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
    gl.program = gl.glCreateProgram();
    if (vs && fs) {
      gl.glAttachShader(gl.program, vs);
      gl.glAttachShader(gl.program, fs);
      gl.glLinkProgram(gl.program);
    }
    GLint linked = 0;
    gl.glGetProgramiv(gl.program, GL_LINK_STATUS, &linked);
    gl.glDeleteShader(vs);
    gl.glDeleteShader(fs);
    ready = linked != 0;
  }
  if (!ready) {
    RTC_LOG(LS_WARNING) << kTag << ": OpenGL 3.3 core through GLX unavailable for window "
                        << reinterpret_cast<void*>(window_id);
    if (context) {
      glXMakeCurrent(display, None, nullptr);
      glXDestroyContext(display, context);
    }
    started->set_value(false);
    return;
  }
  gl.glUseProgram(gl.program);
  gl.glUniform1i(gl.glGetUniformLocation(gl.program, "plane0"), 0);
  gl.glUniform1i(gl.glGetUniformLocation(gl.program, "plane1"), 1);
  gl.glUniform1i(gl.glGetUniformLocation(gl.program, "plane2"), 2);
  gl.mode = gl.glGetUniformLocation(gl.program, "mode");
  gl.glGenVertexArrays(1, &gl.vao);
  gl.glBindVertexArray(gl.vao);
  gl.glGenBuffers(1, &gl.vbo);
  gl.glBindBuffer(GL_ARRAY_BUFFER, gl.vbo);
  gl.glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
  gl.glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), reinterpret_cast<void*>(2 * sizeof(float)));
  gl.glEnableVertexAttribArray(0);
  gl.glEnableVertexAttribArray(1);
  glGenTextures(3, gl.textures);
  for (GLuint texture : gl.textures) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  viewport_width_ = attributes.width;
  viewport_height_ = attributes.height;
  RTC_LOG(LS_INFO) << kTag << ": OpenGL " << reinterpret_cast<const char*>(glGetString(GL_VERSION)) << " ("
                   << reinterpret_cast<const char*>(glGetString(GL_RENDERER)) << ") on window "
                   << reinterpret_cast<void*>(window_id) << " " << attributes.width << "x" << attributes.height;
  started->set_value(true);

  auto upload = [&](int unit, GLint internal_format, int width, int height, GLenum format, GLenum type,
                    const void* data, int stride_pixels) {
    gl.glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, gl.textures[unit]);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, stride_pixels);
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, format, type, data);
  };

  while (true) {
    std::shared_ptr<IVideoFrame> frame;
    bool clear_now = false;
    uint64_t trace = 0;
    int64_t entry_us = 0;
    int64_t publish_us = 0;
    int64_t pickup_us = 0;
    bool drawn = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || pending_ || clear_requested_; });
      if (stop_)
        break;
      frame = std::move(pending_);
      trace = pending_trace_;
      entry_us = pending_entry_us_;
      publish_us = pending_publish_us_;
      dropPendingLocked();
      if (trace != 0)
        pickup_us = internal::renderFrameTrace()->nowMicros();
      clear_now = clear_requested_;
      clear_requested_ = false;
    }
    int W = viewport_width_;
    int H = viewport_height_;
    {
      internal::XErrorScope trap(*connection);
      if (XGetWindowAttributes(display, window, &attributes) && trap.finish() == 0) {
        W = attributes.width;
        H = attributes.height;
      }
    }
    viewport_width_ = W;
    viewport_height_ = H;
    glViewport(0, 0, W, H);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (frame && !clear_now && W > 0 && H > 0) {
      int type = static_cast<int>(frame->type());
      if (type != 0 && type != 1 && type != 2 && type != 4 && type != 5) {
        frame = frame->toI420();
        type = frame ? static_cast<int>(frame->type()) : -1;
      }
      if (frame && frame->width() > 0 && frame->height() > 0 && frame->dataY()) {
        const int w = frame->width();
        const int h = frame->height();
        int mode = 3;
        switch (type) {
          case 0:
            mode = 0;
            upload(0, GL_R8, w, h, GL_RED, GL_UNSIGNED_BYTE, frame->dataY(), frame->strideY());
            upload(1, GL_R8, (w + 1) / 2, (h + 1) / 2, GL_RED, GL_UNSIGNED_BYTE, frame->dataU(), frame->strideU());
            upload(2, GL_R8, (w + 1) / 2, (h + 1) / 2, GL_RED, GL_UNSIGNED_BYTE, frame->dataV(), frame->strideV());
            break;
          case 1:
          case 2:
            mode = type;
            upload(0, GL_R8, w, h, GL_RED, GL_UNSIGNED_BYTE, frame->dataY(), frame->strideY());
            upload(1, GL_RG8, (w + 1) / 2, (h + 1) / 2, GL_RG, GL_UNSIGNED_BYTE, frame->dataUV(),
                   frame->strideUV() / 2);
            break;
          case 4:
            upload(0, GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE, frame->dataY(), frame->strideY() / 4);
            break;
          default:
            upload(0, GL_RGBA8, w, h, GL_BGRA, GL_UNSIGNED_BYTE, frame->dataY(), frame->strideY() / 4);
            break;
        }
        gl.glUniform1i(gl.mode, mode);
        // Picture as shown: mirrored, then turned clockwise.
        const int r = ((rotation_.load() + frame->rotation()) % 360 + 360) % 360;
        const bool quarter = r == 90 || r == 270;
        const int pw = quarter ? h : w;
        const int ph = quarter ? w : h;
        const double A = static_cast<double>(W) / H;
        const double a = static_cast<double>(pw) / ph;
        int dx = 0, dy = 0, dw = W, dh = H;
        double u0 = 0, v0 = 0, u1 = 1, v1 = 1;
        if (scale_mode_ == 0) {
          if (A > a) {
            dw = static_cast<int>(H * a + 0.5);
            dx = (W - dw) / 2;
          } else {
            dh = static_cast<int>(W / a + 0.5);
            dy = (H - dh) / 2;
          }
        } else if (A > a) {
          const int sh = static_cast<int>(pw / A + 0.5);
          v0 = static_cast<double>((ph - sh) / 2) / ph;
          v1 = v0 + static_cast<double>(sh) / ph;
        } else {
          const int sw = static_cast<int>(A * ph + 0.5);
          u0 = static_cast<double>((pw - sw) / 2) / pw;
          u1 = u0 + static_cast<double>(sw) / pw;
        }
        const bool mirrored = mirror_.load();
        auto texcoord = [&](double u, double v, float* out) {
          double tu = u;
          double tv = v;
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
          if (mirrored)
            tu = 1 - tu;
          out[0] = static_cast<float>(tu);
          out[1] = static_cast<float>(tv);
        };
        float vertices[16] = {-1, 1, 0, 0, 1, 1, 0, 0, -1, -1, 0, 0, 1, -1, 0, 0};
        texcoord(u0, v0, &vertices[2]);
        texcoord(u1, v0, &vertices[6]);
        texcoord(u0, v1, &vertices[10]);
        texcoord(u1, v1, &vertices[14]);
        gl.glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STREAM_DRAW);
        glViewport(dx, H - dy - dh, dw, dh);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        drawn = true;
      }
    }
    const std::shared_ptr<internal::RenderFrameTrace> tracer = internal::renderFrameTrace();
    const int64_t present_call_us = trace != 0 ? tracer->nowMicros() : 0;
    glXSwapBuffers(display, window);
    glFinish();
    if (trace != 0 && drawn) {
      // GLX reports no on-screen time: the frame ends as presented.
      tracer->setRenderTimes(trace, entry_us, publish_us, pickup_us, present_call_us);
      tracer->finish(trace, tracer->nowMicros(), -1, "presented");
    } else {
      tracer->finish(trace, -1, -1, "render_err");
    }
    std::function<void()> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (frame && !clear_now)
        ++presented_;
      callback = callback_;
    }
    presented_changed_.notify_all();
    if (callback && frame && !clear_now)
      callback();
  }
  glDeleteTextures(3, gl.textures);
  gl.glDeleteBuffers(1, &gl.vbo);
  gl.glDeleteVertexArrays(1, &gl.vao);
  gl.glDeleteProgram(gl.program);
  glXMakeCurrent(display, None, nullptr);
  glXDestroyContext(display, context);
}

}  // namespace halvo
