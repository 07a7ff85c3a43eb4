#ifndef TOVRELA_SRC_ENGINE_CALL_SESSION_H_
#define TOVRELA_SRC_ENGINE_CALL_SESSION_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvo {

// The engine's record of one channel connection: which channel and user it is, the local role,
// the publish URL and the roster of participants as the room signaling reports them.
// Every method may be called from any thread; each holds the mutex for its whole run, and readers
// get copies, so nothing of the roster escapes the lock.
class CallSession {
 public:
  struct Participant {
    std::string userId;
    std::string role;
    std::string playUrl;
    std::string publishUrl;
    std::string hostHeader;
    int lowStream = -1;   // 1 true, 0 false, -1 not reported
    int publishing = -1;  // 1 true, 0 false, -1 not reported
    // Carried unchanged for the engine.
    bool flag1 = false;
    bool flag2 = false;
    bool flag3 = false;
  };

  CallSession() = default;
  // Clears like reset() (and logs the same line).
  ~CallSession();
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;

  // Starts from an empty roster, role and publish URL.
  void initialize(const std::string& channelId, const std::string& userId, int channelType);
  // Inserts or overwrites the record of `participant.userId`.
  void upsertParticipant(const Participant& participant);
  // In byte-wise ascending order of user id.
  std::vector<Participant> participants() const;
  std::optional<Participant> findParticipant(const std::string& userId) const;
  // An unknown user id changes nothing and logs nothing.
  void removeParticipant(const std::string& userId);
  void setLocalRole(const std::string& role);
  // The URL itself is never logged.
  void setPublishUrl(const std::string& url);
  // Clears the roster and the texts; the channel type keeps its value.
  void reset();

  std::string channelId() const;
  std::string userId() const;
  std::string localRole() const;
  std::string publishUrl() const;
  int channelType() const;

 private:
  void clearLocked();

  mutable std::mutex mutex_;  // guards everything below
  std::string channelId_;
  std::string userId_;
  std::string localRole_;
  std::string publishUrl_;
  int channelType_ = 0;
  std::map<std::string, Participant> participants_;
};

// The small call state each channel connection keeps beside its CallSession. Any thread.
class ChannelCallState {
 public:
  int state() const;
  void setState(int state);
  // Back to 0.
  void reset();

  // The connection's callback slot; empty at construction. Set and read by the engine's control
  // queue only.
  std::function<void()> callback;

 private:
  mutable std::mutex mutex_;  // guards state_
  int state_ = 0;
};

}  // namespace halvo

#endif  // TOVRELA_SRC_ENGINE_CALL_SESSION_H_
