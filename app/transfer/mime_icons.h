// Icons of the folder panes by MIME type from the icon theme: the type from the extension
// (shared-mime-info's globs2), the icon from the theme's 16-pixel mimetypes and places folders,
// else the type's generic icon. Resolved once per extension and kept. UI thread.
#ifndef APP_TRANSFER_MIME_ICONS_H_
#define APP_TRANSFER_MIME_ICONS_H_

#include <string>

namespace tvl {

// "inode/directory" for folders; "application/octet-stream" for unknown extensions.
std::string mimeTypeForName(const std::string& name, bool isDir);
// A "file:" image source for the toolkit; empty when the theme has none.
std::string iconSourceForEntry(const std::string& name, bool isDir);

}  // namespace tvl

#endif  // APP_TRANSFER_MIME_ICONS_H_
