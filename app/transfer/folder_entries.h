// The entries of a folder of this computer as both folder panes list them: the local pane, and a
// host's listing for its peer. Names starting with '.' stay out; the rest keep the folder's order.
//
// An entry that is a mount point is listed without size or date and is never looked at: a network
// mount whose server went away, or a file bound from one, makes every stat of it wait for that
// server, and a listing held up by one would be given up (bounded_look.h) for the whole folder.
// Whether a mount point is a folder comes from the folder's entry for it; where the file
// system does not say, it counts as one. A file mounted over a file is listed as a file.
//
// Any thread; reads with the calling thread's file-system ids.
#ifndef APP_TRANSFER_FOLDER_ENTRIES_H_
#define APP_TRANSFER_FOLDER_ENTRIES_H_

#include <string>
#include <vector>

#include "app/transfer/transfer_record.h"

namespace tvl {

// False, with errno set, when `folder` cannot be opened. An entry that cannot be looked at (gone
// meanwhile) is left out.
bool readFolderEntries(const std::string& folder, std::vector<RemoteEntry>* entries);

}  // namespace tvl

#endif  // APP_TRANSFER_FOLDER_ENTRIES_H_
