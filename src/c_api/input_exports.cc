// Input events, data and messages to peers, and the callbacks of received traffic.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "c_api/engine_routines.h"
#include "c_api/engine_session.h"
#include "c_api/export_guard.h"
#include "c_api/input_payload.h"
#include "engine/interactive_engine_impl.h"
#include "libyuv/convert.h"
#include "tovrela.h"

using halvo::capi::EngineEntry;
using halvo::capi::EngineRef;
using halvo::capi::InsideCalls;
using halvo::capi::acquireEngineSession;
using halvo::capi::guarded;
using halvo::capi::textOrEmpty;

namespace {

constexpr int kInternal = HALVO_ERROR_INTERNAL;

// Delivers received bytes on the engine's reporting thread.
void deliverData(const std::shared_ptr<EngineEntry>& entry, const std::string& peerId,
                 const std::vector<uint8_t>& bytes) {
  const EngineRef session = entry->acquire();
  if (!session) return;
  InsideCalls inside(session->dataTable.calls);
  if (const auto table = session->dataTable.table.load()) {
    table->callback(table->user, peerId.c_str(), bytes.empty() ? nullptr : bytes.data(),
                    static_cast<uint32_t>(bytes.size()));
  }
}

// Decodes a received input payload and delivers it on the engine's reporting thread.
void deliverInput(const std::shared_ptr<EngineEntry>& entry, const std::string& peerId, const std::string& payload) {
  const EngineRef session = entry->acquire();
  if (!session) return;
  InsideCalls inside(session->inputEventTable.calls);
  const auto table = session->inputEventTable.table.load();
  if (!table) return;
  const halvo::capi::DecodedInputEvent event = halvo::capi::decodeInputPayload(payload);
  if (event.type == 0) return;
  table->callback(table->user, peerId.c_str(), event.type, event.eventPointer());
}

struct PlanarCopy {
  int width = 0;
  int height = 0;
  int chromaWidth = 0;
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
};

bool convertToI420(const halvo::IVideoFrame& frame, PlanarCopy* out) {
  const int width = frame.width();
  const int height = frame.height();
  if (width <= 0 || height <= 0 || frame.dataY() == nullptr) return false;
  out->width = width;
  out->height = height;
  out->chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  out->y.resize(static_cast<size_t>(width) * height);
  out->u.resize(static_cast<size_t>(out->chromaWidth) * chromaHeight);
  out->v.resize(out->u.size());
  switch (frame.type()) {
    case halvo::VideoFrameType::BGRA:  // libyuv's ARGB is B, G, R, A in memory
      return libyuv::ARGBToI420(frame.dataY(), frame.strideY(), out->y.data(), width, out->u.data(),
                                out->chromaWidth, out->v.data(), out->chromaWidth, width, height) == 0;
    case halvo::VideoFrameType::RGBA:  // and its ABGR is R, G, B, A
      return libyuv::ABGRToI420(frame.dataY(), frame.strideY(), out->y.data(), width, out->u.data(),
                                out->chromaWidth, out->v.data(), out->chromaWidth, width, height) == 0;
    case halvo::VideoFrameType::NV12:
      if (frame.dataUV() == nullptr) return false;
      return libyuv::NV12ToI420(frame.dataY(), frame.strideY(), frame.dataUV(), frame.strideUV(), out->y.data(),
                                width, out->u.data(), out->chromaWidth, out->v.data(), out->chromaWidth, width,
                                height) == 0;
    default:
      return false;
  }
}

// Runs on "halvo-remote-frame".
void deliverFrame(const std::shared_ptr<EngineEntry>& entry,
                  const std::shared_ptr<halvo::capi::RemoteFrameDelivery>& delivery,
                  const std::shared_ptr<halvo::IVideoFrame>& frame, const std::string& peerId) {
  const EngineRef session = entry->acquire();
  if (!session) return;
  InsideCalls inside(delivery->calls);
  const auto table = delivery->table.load();
  if (!table) return;
  const int64_t timestampMs = frame->timestampNs() / 1000000;
  std::shared_ptr<halvo::IVideoFrame> i420 = frame;
  if (frame->type() != halvo::VideoFrameType::I420) i420 = frame->toI420();
  if (i420) {
    table->callback(table->user, peerId.c_str(), i420->width(), i420->height(), i420->dataY(), i420->strideY(),
                    i420->dataU(), i420->strideU(), i420->dataV(), i420->strideV(), timestampMs);
    return;
  }
  // A frame that cannot copy itself to I420 is converted here from its packed or NV12 planes.
  PlanarCopy copy;
  if (!convertToI420(*frame, &copy)) return;
  table->callback(table->user, peerId.c_str(), copy.width, copy.height, copy.y.data(), copy.width, copy.u.data(),
                  copy.chromaWidth, copy.v.data(), copy.chromaWidth, timestampMs);
}

}  // namespace

extern "C" {

TOVRELA_API int tovrela_engine_send_mouse_move(SessionHandle engine, const char* peer_id,
                                               const HalvoMouseMoveEvent* event) {
  return halvo::capi::sendMouseMoveEvent(engine, nullptr, peer_id, event);
}

TOVRELA_API int tovrela_engine_send_mouse_move_ex(SessionHandle engine, const char* connection_id,
                                                  const char* peer_id, const HalvoMouseMoveEvent* event) {
  return halvo::capi::sendMouseMoveEvent(engine, connection_id, peer_id, event);
}

TOVRELA_API int tovrela_engine_send_mouse_button(SessionHandle engine, const char* peer_id,
                                                 const HalvoMouseButtonEvent* event) {
  return halvo::capi::sendMouseButtonEvent(engine, nullptr, peer_id, event);
}

TOVRELA_API int tovrela_engine_send_mouse_button_ex(SessionHandle engine, const char* connection_id,
                                                    const char* peer_id, const HalvoMouseButtonEvent* event) {
  return halvo::capi::sendMouseButtonEvent(engine, connection_id, peer_id, event);
}

TOVRELA_API int tovrela_engine_send_mouse_scroll(SessionHandle engine, const char* peer_id,
                                                 const HalvoMouseScrollEvent* event) {
  return halvo::capi::sendMouseScrollEvent(engine, nullptr, peer_id, event);
}

TOVRELA_API int tovrela_engine_send_mouse_scroll_ex(SessionHandle engine, const char* connection_id,
                                                    const char* peer_id, const HalvoMouseScrollEvent* event) {
  return halvo::capi::sendMouseScrollEvent(engine, connection_id, peer_id, event);
}

TOVRELA_API int tovrela_engine_send_keyboard(SessionHandle engine, const char* peer_id,
                                             const HalvoKeyboardEvent* event) {
  return halvo::capi::sendKeyboardEvent(engine, nullptr, peer_id, event);
}

TOVRELA_API int tovrela_engine_send_keyboard_ex(SessionHandle engine, const char* connection_id,
                                                const char* peer_id, const HalvoKeyboardEvent* event) {
  return halvo::capi::sendKeyboardEvent(engine, connection_id, peer_id, event);
}

TOVRELA_API int tovrela_engine_send_clipboard(SessionHandle engine, const char* peer_id, const char* text) {
  return halvo::capi::sendClipboardEvent(engine, nullptr, peer_id, text);
}

TOVRELA_API int tovrela_engine_send_clipboard_ex(SessionHandle engine, const char* connection_id,
                                                 const char* peer_id, const char* text) {
  return halvo::capi::sendClipboardEvent(engine, connection_id, peer_id, text);
}

TOVRELA_API int tovrela_engine_send_touch(SessionHandle engine, const char* connection_id, const char* peer_id,
                                          int option, const HalvoTouchEvent* event) {
  return guarded(kInternal, [&]() -> int {
    if (peer_id == nullptr || event == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    const HalvoTouchEvent copy = *event;
    if (!halvo::capi::isValidTouchEvent(copy)) return HALVO_ERROR_INVALID_ARGUMENT;
    if (option != 0) return HALVO_ERROR_NOT_SUPPORTED;
    return halvo::capi::SendInputEventImpl(engine, connection_id, peer_id, halvo::capi::encodeTouch(copy), true,
                                           false);
  });
}

TOVRELA_API int tovrela_engine_send_data(SessionHandle engine, const void* data, int length, const char* peer_id,
                                         bool reliable) {
  return guarded(kInternal, [&] { return halvo::capi::SendDataImpl(engine, nullptr, data, length, peer_id, reliable); });
}

TOVRELA_API int tovrela_engine_send_data_ex(SessionHandle engine, const char* connection_id, const void* data,
                                            int length, const char* peer_id, bool reliable) {
  return guarded(kInternal,
                 [&] { return halvo::capi::SendDataImpl(engine, connection_id, data, length, peer_id, reliable); });
}

TOVRELA_API int tovrela_engine_send_message_ex(SessionHandle engine, const char* connection_id, const char* user_id,
                                               const char* message) {
  return guarded(kInternal, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_send_message_ex");
    if (!session || user_id == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->sendMessage(textOrEmpty(message), user_id, textOrEmpty(connection_id));
  });
}

TOVRELA_API int tovrela_engine_send_message(SessionHandle engine, const char* user_id, const char* message) {
  return guarded(kInternal, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_send_message");
    if (!session || user_id == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->sendMessage(textOrEmpty(message), user_id, "");
  });
}

TOVRELA_API int64_t tovrela_engine_get_data_buffered_amount(SessionHandle engine, const char* peer_id) {
  return guarded(int64_t{-2}, [&] { return halvo::capi::DataBufferedAmountImpl(engine, nullptr, peer_id); });
}

TOVRELA_API int64_t tovrela_engine_get_data_buffered_amount_ex(SessionHandle engine, const char* connection_id,
                                                               const char* peer_id) {
  return guarded(int64_t{-2}, [&] { return halvo::capi::DataBufferedAmountImpl(engine, connection_id, peer_id); });
}

TOVRELA_API int tovrela_engine_set_data_callback(SessionHandle engine, HalvoDataCallback callback, void* user_data) {
  return guarded(kInternal, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_set_data_callback");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    halvo::InteractiveEngineImpl* own = session->ownEngine();
    if (own == nullptr) return kInternal;
    session->dataTable.publish(callback != nullptr
                                   ? std::make_shared<const halvo::capi::DataTable>(halvo::capi::DataTable{callback, user_data})
                                   : nullptr);
    if (callback == nullptr) {
      own->setDataCallback(nullptr);
    } else {
      own->setDataCallback([entry = session->entry](const std::string& peerId, const std::vector<uint8_t>& bytes) {
        deliverData(entry, peerId, bytes);
      });
    }
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_engine_set_input_event_callback(SessionHandle engine, HalvoInputEventCallback callback,
                                                        void* user_data) {
  return guarded(kInternal, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_set_input_event_callback");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    halvo::InteractiveEngineImpl* own = session->ownEngine();
    if (own == nullptr) return kInternal;
    session->inputEventTable.publish(
        callback != nullptr
            ? std::make_shared<const halvo::capi::InputEventTable>(halvo::capi::InputEventTable{callback, user_data})
            : nullptr);
    if (callback == nullptr) {
      own->setInputEventCallback(nullptr);
    } else {
      own->setInputEventCallback([entry = session->entry](const std::string& peerId, const std::string& payload) {
        deliverInput(entry, peerId, payload);
      });
    }
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_engine_set_remote_video_frame_callback(SessionHandle engine,
                                                               HalvoRemoteVideoFrameCallback callback,
                                                               void* user_data) {
  return guarded(kInternal, [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_set_remote_video_frame_callback");
    if (!session || !session->engine) return HALVO_ERROR_INVALID_ARGUMENT;
    const std::shared_ptr<halvo::capi::RemoteFrameDelivery> delivery = session->remoteFrameDelivery;
    delivery->table.store(callback != nullptr ? std::make_shared<const halvo::capi::RemoteFrameTable>(
                                                    halvo::capi::RemoteFrameTable{callback, user_data})
                                              : nullptr);
    delivery->calls.waitForOthers(halvo::capi::kDestroyWaitPeriodMs);
    if (callback == nullptr) {
      session->engine->setRemoteVideoFrameCallback(nullptr);
    } else {
      session->engine->setRemoteVideoFrameCallback(
          [entry = session->entry, delivery](const std::shared_ptr<halvo::IVideoFrame>& frame,
                                             const std::string& peerId) {
            if (!frame || !delivery->table.load()) return true;
            delivery->queue.post([entry, delivery, frame, peer = peerId] { deliverFrame(entry, delivery, frame, peer); });
            return true;
          });
    }
    return HALVO_SUCCESS;
  });
}

}  // extern "C"
