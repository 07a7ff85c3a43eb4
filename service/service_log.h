// The service's own log: logs/tovrelasvc.log beside the program file, one line per message with
// the local time to the millisecond. The helper modes write to it too, so the file is opened for
// appending by several processes; each line is one write. When opening fails, logging is off.
#ifndef SERVICE_SERVICE_LOG_H_
#define SERVICE_SERVICE_LOG_H_

#include <time.h>

#include <string>
#include <string_view>

namespace tvl {

// Messages longer than this are cut (at a character boundary).
inline constexpr size_t kMaxServiceLogMessage = 511;

// Opens <folder>/tovrelasvc.log, creating the folder when missing; `folder` empty: the folder
// "logs" beside the program file. Replaces a log opened before. False when it cannot be opened.
bool openServiceLog(const std::string& folder = "");
void closeServiceLog();
// The open log's path; empty when none is open.
std::string serviceLogPath();

// Any thread.
void serviceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void serviceLogText(const char* text);

// "[YYYY-MM-DD hh:mm:ss.mmm] " + the message (cut) + CR LF.
std::string formatServiceLogLine(const struct tm& local_time, int milliseconds, std::string_view message);

}  // namespace tvl

#endif  // SERVICE_SERVICE_LOG_H_
