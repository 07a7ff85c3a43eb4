#ifndef TOVRELA_SRC_ENGINE_ROOM_STATE_SYNC_H_
#define TOVRELA_SRC_ENGINE_ROOM_STATE_SYNC_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo {

// A GROUP connection's versioned copy of the room's members (room state version 2): changes
// applied strictly in version order, gaps and epoch changes answered with a snapshot request, a
// snapshot reconciled against the known members. Every effective change leaves as the ordinary
// JOIN, LEAVE or CONTROL handling of the delegate.
//
// Owned by its connection and used on the engine's control queue only; `onSyncCompleted` may run
// elsewhere (the in-flight flag is atomic).
class RoomStateSync {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // A member (re)joined: `record` is its normalised member record.
    virtual void replayJoin(const std::string& userId, const nlohmann::json& record) = 0;
    // `reason` empty: none given.
    virtual void replayLeave(const std::string& userId, const std::string& reason) = 0;
    // A CONTROL payload (compact JSON) from the member.
    virtual void memberControl(const std::string& userId, const std::string& payload) = 0;
    // Sends ROOM_SYNC; false when there is nothing to send it with.
    virtual bool sendRoomSync(const std::string& epoch, int64_t needVer, bool fresh) = 0;
  };

  explicit RoomStateSync(std::string connectionId) : connectionId_(std::move(connectionId)) {}
  RoomStateSync(const RoomStateSync&) = delete;
  RoomStateSync& operator=(const RoomStateSync&) = delete;

  // Every JOIN_OK: back to off. For a GROUP connection whose payload carries "roomSync" 2 the state
  // starts from the payload and the participants inside `message` are replaced by their
  // normalised form; true then.
  bool start(bool group, const std::string& ownUserId, nlohmann::json& message);
  void reset();

  void onRoomUpdate(const nlohmann::json& payload, Delegate& delegate);
  void onRoomSnapshot(const nlohmann::json& payload, Delegate& delegate);
  void onPong(const nlohmann::json& payload, Delegate& delegate);
  // Asks for a snapshot unless off or one is already asked for.
  void requestSync(bool fresh, int64_t needVer, Delegate& delegate);
  // The outcome of the last ROOM_SYNC (0: acknowledged).
  void onSyncCompleted(int code, const std::string& message);

  bool enabled() const { return enabled_; }
  const std::string& epoch() const { return epoch_; }
  int64_t version() const { return version_; }
  bool inFlight() const { return inFlight_.load(); }
  std::vector<std::string> memberIds() const;

  // A member record without the values its "...Declared" flags do not vouch for.
  static nlohmann::json normalised(const nlohmann::json& record);

 private:
  void drain(Delegate& delegate);
  void applyEvent(const nlohmann::json& event, Delegate& delegate);
  void applyGroups(const std::string& userId, const nlohmann::json& record, const std::vector<std::string>& groups,
                   Delegate& delegate);
  void join(const std::string& userId, const nlohmann::json& record, Delegate& delegate);

  const std::string connectionId_;
  std::string ownUserId_;
  bool enabled_ = false;
  std::string epoch_;
  int64_t version_ = 0;
  std::map<int64_t, std::string> pendingEvents_;
  std::map<std::string, std::string> members_;  // user id -> record text
  std::atomic<bool> inFlight_{false};
  int64_t pongAheadVersion_ = -1;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_ROOM_STATE_SYNC_H_
