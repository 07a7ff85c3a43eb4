// Shows a file in the desktop's file manager: FileManager1.ShowItems on the session bus, else
// xdg-open of its folder (started without a shell). UI thread.
#ifndef APP_TRANSFER_SHOW_LOCATION_H_
#define APP_TRANSFER_SHOW_LOCATION_H_

#include <string>

namespace tvl {

bool showFolderOf(const std::string& path);
// Opens a file with its default program (xdg-open, without a shell).
bool openWithDefaultProgram(const std::string& path);

}  // namespace tvl

#endif  // APP_TRANSFER_SHOW_LOCATION_H_
