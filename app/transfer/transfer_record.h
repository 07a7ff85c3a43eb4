// The values that the transfer code hands to the application and its windows: one row of the
// transfer list, a queued send, and one remote folder listing.
#ifndef APP_TRANSFER_TRANSFER_RECORD_H_
#define APP_TRANSFER_TRANSFER_RECORD_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace tvl {

enum class TransferState : int32_t {
  Queued = 0,    // waiting to be sent, or suspended until a reconnect
  Active = 1,    // bytes are moving
  Done = 2,
  Failed = 3,
  Canceled = 4,  // final
};

struct TransferRecord {
  uint32_t id = 0;  // from 1; 0 names no transfer
  bool outgoing = false;
  std::string name;
  std::string localPath;  // the source of a send; the stored file of a finished receive
  uint64_t size = 0;
  uint64_t doneBytes = 0;
  double bytesPerSecond = 0;
  TransferState state = TransferState::Queued;
  std::string detail;
};

struct SendJob {
  std::string path;
  std::string flags;  // ",clip", ",clipget=<item>", ",fsget=<request>", ",fsput=<base64>" or empty
  uint32_t transferId = 0;
  bool readAsSessionUser = false;
};

struct RemoteRoot {
  std::string name;
  std::string path;
};

struct RemoteEntry {
  std::string name;
  bool isDir = false;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1970 UTC
  // False for a file listed without its size (a mount point, never looked at): `size` is 0.
  bool sizeKnown = true;
};

// One folder as the peer listed it; `error` is the reason word of a failure ("notfound",
// "denied", "notdir", "failed"), empty when `ok`.
struct RemoteListing {
  bool ok = false;
  std::string error;
  std::string path;
  std::string parent;
  std::string sep = "/";
  std::string home;
  std::vector<RemoteRoot> roots;
  std::vector<RemoteEntry> items;
};

}  // namespace tvl

#endif  // APP_TRANSFER_TRANSFER_RECORD_H_
