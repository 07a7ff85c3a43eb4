// The receive folder: the folder the user chose ("ReceiveDirectory" in the per-user settings),
// else the session user's Downloads folder.
//
// UI thread.
#ifndef APP_TRANSFER_RECEIVE_DIRECTORY_H_
#define APP_TRANSFER_RECEIVE_DIRECTORY_H_

#include <string>

namespace tvl {

// The stored folder when it is a text naming an existing folder; else empty.
std::string storedReceiveDirectory();
// The session user's Downloads folder (created when missing; for a root host the console user's,
// made as that user); else <home>/Downloads; else "/".
std::string defaultReceiveDirectory();
// Read anew on every call.
std::string effectiveReceiveDirectory();
// "下载（默认）" without a stored folder, else the stored folder's last name ("/" for the root).
std::string receiveDirectoryLabel();
// Stores `folder` when it can be written (an empty text clears the setting); false when it
// cannot be written and the setting is kept.
bool storeReceiveDirectory(const std::string& folder);

}  // namespace tvl

#endif  // APP_TRANSFER_RECEIVE_DIRECTORY_H_
