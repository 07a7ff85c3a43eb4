// Reading the copied files as the console user: a root host cannot rely on reading the user's
// clipboard itself, so it starts a second copy of the program as that user with "--clip-files";
// the child reads text/uri-list from the clipboard and writes one UTF-8 path per line to its
// standard output.
#ifndef APP_TRANSFER_CLIP_FILES_H_
#define APP_TRANSFER_CLIP_FILES_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tvl {

// The child's body: the copied files of the clipboard of $DISPLAY to standard output; always 0.
int runClipFilesHelper();

// Root only: runs `executable` (empty: this program) with "--clip-files" as the console user
// and appends the paths it printed. False with `error` set ("no session user", "no exe path",
// "pipe failed", "start failed err=%d", "helper timed out", "helper exit=%d"); a child that
// printed paths before failing still counts. A child still running after `timeout` is killed.
bool readCopiedFilesAsSessionUser(std::vector<std::string>* files, std::string* error,
                                  const std::string& executable = "",
                                  std::chrono::milliseconds timeout = std::chrono::seconds(4));

// The pipe text as paths: lines cut at LF, one CR before it removed, empty lines skipped.
std::vector<std::string> parseClipFilesOutput(std::string_view output);

}  // namespace tvl

#endif  // APP_TRANSFER_CLIP_FILES_H_
