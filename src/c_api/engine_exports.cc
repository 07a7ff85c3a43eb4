// Engine lifecycle, callback tables and the peer server of one-to-one calls.
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "c_api/engine_routines.h"
#include "c_api/engine_session.h"
#include "c_api/export_guard.h"
#include "c_api/sdk_process_setup.h"
#include "engine/interactive_engine_impl.h"
#include "runtime/remote_config.h"
#include "tovrela.h"

using halvo::capi::EngineEntry;
using halvo::capi::EngineRef;
using halvo::capi::EventHandler;
using halvo::capi::InteractiveEngineSession;
using halvo::capi::acquireEngineSession;
using halvo::capi::guarded;
using halvo::capi::textOrEmpty;

namespace {

halvo::EngineConfig toEngineConfig(const HalvoEngineConfig& config) {
  halvo::EngineConfig out;
  out.appId = textOrEmpty(config.app_id);
  out.signalingUrl = textOrEmpty(config.signaling_url);
  out.reservedMode = config.reserved_mode;
  out.logDir = textOrEmpty(config.log_dir);
  out.logMaxSizeMb = config.log_max_size_mb;
  out.tarvikEnabled = config.tarvik_enabled;
  out.reservedText = textOrEmpty(config.reserved_text);
  out.tarvikRsName = textOrEmpty(config.tarvik_rs_name);
  if (config.ice_servers != nullptr && config.ice_server_count > 0) {
    for (int i = 0; i < config.ice_server_count; ++i) {
      const HalvoIceServer& server = config.ice_servers[i];
      if (server.url == nullptr) continue;
      out.iceServers.push_back({server.url, textOrEmpty(server.username), textOrEmpty(server.credential)});
    }
  }
  return out;
}

std::shared_ptr<const HalvoEngineEventCallbacks> copyTable(const HalvoEngineEventCallbacks* callbacks) {
  HalvoEngineEventCallbacks copy{};
  if (callbacks != nullptr) std::memcpy(&copy, callbacks, sizeof(copy));
  return std::make_shared<const HalvoEngineEventCallbacks>(copy);
}

}  // namespace

extern "C" {

TOVRELA_API SessionHandle tovrela_engine_create(void) {
  std::shared_ptr<InteractiveEngineSession> session;
  std::shared_ptr<EngineEntry> entry;
  try {
    halvo::capi::ensureSdkProcessSetup();
    session = std::make_shared<InteractiveEngineSession>();
    session->engine = halvo::createInteractiveEngine();
    entry = std::make_shared<EngineEntry>(session);
    session->entry = entry;
    session->eventHandler = std::make_unique<EventHandler>(entry, nullptr, "default");
    const SessionHandle handle = halvo::capi::engineHandleTable().insert(session, entry);
    if (handle == 0) throw std::runtime_error("engine handle table full");
    return handle;
  } catch (...) {
    // The destructor's thread check must stay quiet: this thread is tearing it down.
    if (session && entry) entry->markDestroying();
    session.reset();
    return 0;
  }
}

TOVRELA_API int tovrela_engine_initialize(SessionHandle engine, const HalvoEngineConfig* config) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_initialize");
    if (!session || config == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    halvo::internal::RemoteConfig::ensureStarted();
    return session->engine->initialize(toEngineConfig(*config));
  });
}

TOVRELA_API void tovrela_engine_destroy(SessionHandle engine) {
  if (engine == 0) return;
  try {
    const halvo::capi::DestroyResult result = halvo::capi::engineHandleTable().beginDestroy(
        engine, "engine", halvo::capi::kDestroyWaitPeriodMs);
    halvo::capi::logDestroyResult("engine", engine, result);
  } catch (...) {
  }
}

TOVRELA_API int tovrela_engine_set_callbacks(SessionHandle engine, const HalvoEngineEventCallbacks* callbacks) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_set_callbacks");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    session->callbacks.store(copyTable(callbacks));
    session->engine->setEventHandler(session->eventHandler.get());
    std::vector<std::pair<std::string, EventHandler*>> handlers;
    {
      std::lock_guard<std::mutex> lock(session->connectionHandlersMutex);
      for (const auto& [id, connection] : session->connectionHandlers) {
        if (connection->handler) handlers.emplace_back(id, connection->handler.get());
      }
    }
    for (const auto& [id, handler] : handlers) session->engine->setEventHandlerEx(id, handler);
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_engine_set_callbacks_ex(SessionHandle engine, const char* connection_id,
                                                const HalvoEngineEventCallbacks* callbacks) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_set_callbacks_ex");
    if (!session || connection_id == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    const std::string key = connection_id[0] != '\0' ? connection_id : "default";
    EventHandler* handler = nullptr;
    {
      std::lock_guard<std::mutex> lock(session->connectionHandlersMutex);
      std::unique_ptr<halvo::capi::ConnectionHandler>& connection = session->connectionHandlers[key];
      if (!connection) connection = std::make_unique<halvo::capi::ConnectionHandler>();
      connection->callbacks.store(callbacks != nullptr ? copyTable(callbacks) : nullptr);
      if (!connection->handler) {
        connection->handler = std::make_unique<EventHandler>(session->entry, connection.get(), key);
      }
      handler = connection->handler.get();
    }
    return session->engine->setEventHandlerEx(connection_id, handler);
  });
}

TOVRELA_API int tovrela_engine_set_peer_server_callbacks(SessionHandle engine,
                                                         const HalvoPeerServerCallbacks* callbacks) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_set_peer_server_callbacks");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    session->peerServerTable.publish(callbacks != nullptr ? std::make_shared<const HalvoPeerServerCallbacks>(*callbacks)
                                                          : nullptr);
    if (callbacks != nullptr) session->engine->setEventHandler(session->eventHandler.get());
    return HALVO_SUCCESS;
  });
}

TOVRELA_API int tovrela_engine_configure_peer_server(SessionHandle engine, const char* device_id) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_configure_peer_server");
    if (!session || device_id == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    halvo::InteractiveEngineImpl* own = session->ownEngine();
    if (own == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    return own->configurePeerServer(device_id);
  });
}

TOVRELA_API int tovrela_engine_connect_peer_server(SessionHandle engine, const char* server_url,
                                                   const char* client_name, const char* api_key) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_connect_peer_server");
    if (!session || server_url == nullptr || client_name == nullptr || api_key == nullptr) {
      return HALVO_ERROR_INVALID_ARGUMENT;
    }
    return session->engine->connectPeerServer(server_url, client_name, api_key);
  });
}

TOVRELA_API int tovrela_engine_disconnect_peer_server(SessionHandle engine) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_disconnect_peer_server");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->disconnectPeerServer();
  });
}

TOVRELA_API int tovrela_engine_call_peer(SessionHandle engine, int peer_id) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_call_peer");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->callPeer(peer_id, halvo::ChannelMediaOptions());
  });
}

TOVRELA_API int tovrela_engine_answer_peer_call(SessionHandle engine, int peer_id, bool accept) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_answer_peer_call");
    if (!session || peer_id < 0) return HALVO_ERROR_INVALID_ARGUMENT;
    halvo::InteractiveEngineImpl* own = session->ownEngine();
    if (own == nullptr) return HALVO_ERROR_INVALID_ARGUMENT;
    return own->answerPeerCall(peer_id, accept);
  });
}

TOVRELA_API int tovrela_engine_hangup_peer(SessionHandle engine) {
  return guarded(static_cast<int>(HALVO_ERROR_INTERNAL), [&]() -> int {
    const EngineRef session = acquireEngineSession(engine, "tovrela_engine_hangup_peer");
    if (!session) return HALVO_ERROR_INVALID_ARGUMENT;
    return session->engine->hangupPeer();
  });
}

}  // extern "C"
