// Small routines of file transfer, clipboard sync and remote browsing: safe names and free paths,
// lexical path handling, base64 and generated names, the partial-file digest, file helpers on
// POSIX calls (statvfs for free space, renameat2 with RENAME_NOREPLACE for a no-replace move,
// O_CREAT|O_EXCL for the write test) and the clipboard temp folder.
//
// Paths and names are UTF-8. Every routine reports failure by its result and may be called from
// any thread.
#ifndef APP_TRANSFER_TRANSFER_UTIL_H_
#define APP_TRANSFER_TRANSFER_UTIL_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl {

// printf into 1024 bytes; longer results are cut at 1023.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Files older than this (seconds since the last write) are swept.
inline constexpr int64_t kStaleFileAgeSeconds = 86401;

// The name alone for an empty folder; exactly one '/' between the two otherwise.
std::string joinPath(std::string_view folder, std::string_view name);
// The text after the last '/'; the whole path without one.
std::string lastPathComponent(std::string_view path);
// The text before the last '/' ("/" for a top-level entry); empty without one.
std::string parentFolderOf(std::string_view path);
// A path of this computer, lexically: anchored at "/", empty, "." and ".." components resolved
// without looking at the file system, no trailing '/' except for "/". Only '/' separates: '\' is
// a character of a name here.
std::string normalizeLocalPath(std::string_view path);
// A path the peer sent to name an entry of this computer. One that begins with '/' is in this
// computer's form, as its listings give every path, and reads as normalizeLocalPath reads it; any
// other is in a Windows peer's form, where '\' separates as well and becomes '/'.
std::string normalizeRemotePath(std::string_view path);

// A name from the peer as a file name that stays inside its folder: cut after its last '/' or
// '\', control characters and <>:"/\|?* replaced by '_', trailing blanks and dots removed,
// "file.bin" when nothing is left, '_' in front of a reserved device name.
std::string safeFileName(std::string_view name);
// `name` in `folder`, or the first free "stem (n).ext" for n up to 9999 (the last candidate when
// all are taken). A dangling symbolic link counts as taken.
std::string uniquePathInFolder(std::string_view folder, std::string_view name);

// Standard alphabet with '=' padding, no line breaks.
std::string encodeBase64(std::string_view bytes);
// Padding optional; false on any character outside the alphabet and on '=' followed by anything
// else. The bytes decoded before a failure stay in `out`.
bool decodeBase64(std::string_view text, std::string* out);

// 32 upper-case hex digits from the kernel's random generator.
std::string newGuidText();
// HMAC-SHA-256 of `data` keyed with `key`, lower-case hex; a keyed FNV-1a fallback when that fails.
std::string partialNameHash(std::string_view key, std::string_view data);

// Whole seconds since the last write (0 when in the future) and the size; false when the entry
// cannot be read. Does not follow a final symbolic link.
bool fileSizeAndAge(const std::string& path, uint64_t* size, int64_t* age_seconds);
bool isDirectory(const std::string& path);
bool pathExists(const std::string& path);
// Names in `folder` but "." and ".."; empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& folder);
// A folder with its content, or a file; symbolic links are removed, never followed. Errors are
// ignored.
void deleteTree(const std::string& path);
// False when it cannot be opened (a symbolic link is refused), or is larger than `limit`.
bool readWholeFile(const std::string& path, std::string* out, uint64_t limit);
// Creates the folder and its missing parents (mode 0700 for new ones); an existing folder is fine.
bool createFolders(const std::string& path);

// Bytes available to the caller on the file system of `folder` (statvfs); nullopt on failure.
std::optional<uint64_t> freeSpaceOf(const std::string& folder);
// Moves `from` to `to` without ever replacing `to`; across file systems by copying (the copy is
// created with O_EXCL) and removing the source. 0 or an errno value.
int moveNoReplace(const std::string& from, const std::string& to);
// A hidden write-test file can be created in `folder` (then removed).
bool isFolderWritable(const std::string& folder);

// Deletes ".Tovrela-*.part" files of `folder` at least kStaleFileAgeSeconds old.
void removeStalePartials(const std::string& folder);
// <local data folder>/Temp/Tovrela-clip of `home` (the session user's home; empty: this
// account's), else <temp>/Tovrela-clip. Only the path.
std::string clipTempFolder(const std::string& home = "");
// Removes entries of the clipboard temp folder at least kStaleFileAgeSeconds old.
void pruneClipTempFolder(const std::string& home = "");

// "file://" URI of an absolute path, bytes outside the unreserved set and '/' percent-encoded.
std::string fileUriOf(const std::string& path);
// The absolute path of a "file://" URI (host empty or "localhost"); nullopt otherwise.
std::optional<std::string> pathOfFileUri(std::string_view uri);
// The paths of a text/uri-list (CR LF or LF separated, '#' comments skipped, non-file URIs
// skipped).
std::vector<std::string> parseUriList(std::string_view text);

}  // namespace tvl

#endif  // APP_TRANSFER_TRANSFER_UTIL_H_
