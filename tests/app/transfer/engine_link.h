// One engine of the media library bound to a TransferManager the way the application binds it:
// texts to handleMessage, bulk payloads of the current peer to onFileData, both on the UI loop;
// sendMessage and sendData through tovrela_engine_send_message and tovrela_engine_send_data on
// "bulk-data". Shared by the loopback tests and the benchmark.
#ifndef TESTS_APP_TRANSFER_ENGINE_LINK_H_
#define TESTS_APP_TRANSFER_ENGINE_LINK_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "tovrela.h"

namespace tvl {
class TransferManager;
class UiLoop;
}  // namespace tvl

namespace tvl_test {

class EngineLink {
 public:
  // `name` signs in to the peer server; `wanted` is the other side's name.
  EngineLink(std::string name, std::string wanted, tvl::UiLoop* loop);
  ~EngineLink();

  bool start(const std::string& serverUrl, const std::string& logDir);
  // Binds `manager` (null unbinds); its callbacks then reach this engine.
  void bind(tvl::TransferManager* manager);
  // The other side's peer id as the peer server knows it; 0 until seen.
  int otherPeerId();
  void setOtherPeerId(int id);

  bool waitSignedIn(int timeoutMs);
  bool waitOtherSeen(int timeoutMs);
  bool waitConnected(int generation, int timeoutMs);
  bool waitLeft(int generation, int timeoutMs);
  // A call reports connected a moment before its control channel opens, and a text sent in between
  // is refused. The program sends its first texts after pairing, over the open channel; this waits
  // for the same: a pointer move of `sender`, which the library holds until the channel opens, has
  // arrived here.
  bool waitControlChannelFrom(EngineLink& sender, int timeoutMs);
  int connectedCount();
  int leftCount();

  SessionHandle engine() const { return engine_; }
  // When set, received payloads only count here (on the engine's thread) and skip the manager.
  std::atomic<uint64_t>* rawBytes = nullptr;
  int sendData(const void* data, size_t size);

 private:
  static void onSignedIn(void* user, int ownId);
  static void onPeerList(void* user, const HalvoPeerServerInfo* peers, int count);
  static void onPeerOnline(void* user, int peerId, const char* name);
  static void onIncomingCall(void* user, int peerId, const char* text);
  static void onConnectionState(void* user, int state, int reason);
  static void onUserLeave(void* user, const char* userId, int reason);
  static void onMessage(void* user, const char* userId, const char* message);
  static void onData(void* user, const char* peerId, const void* data, uint32_t length);
  static void onInputEvent(void* user, const char* peerId, int type, const void* event);
  void notePeer(int peerId, const char* name);
  bool waitFor(const std::function<bool()>& done, int timeoutMs);

  const std::string name_;
  const std::string wanted_;
  tvl::UiLoop* const loop_;
  SessionHandle engine_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signedIn_ = false;  // guarded by mutex_
  int otherId_ = 0;        // guarded by mutex_
  int connected_ = 0;      // guarded by mutex_
  int left_ = 0;           // guarded by mutex_
  int inputEvents_ = 0;    // guarded by mutex_
  std::string peerKey_;    // guarded by mutex_
  tvl::TransferManager* manager_ = nullptr;  // UI thread
};

}  // namespace tvl_test

#endif  // TESTS_APP_TRANSFER_ENGINE_LINK_H_
