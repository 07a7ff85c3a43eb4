// remote_client.json beside the executable: handed to the library's configuration reader, whose
// values fill the application's configuration (app/core/app_config.h).
#ifndef APP_SHELL_APP_CONFIG_FILE_H_
#define APP_SHELL_APP_CONFIG_FILE_H_

#include <string>
#include <string_view>

namespace tvl {

inline constexpr char kAppConfigFileName[] = "remote_client.json";

// Reads <folder>/remote_client.json into appConfig() once, before the engine exists. A missing
// file (or a folder of that name) leaves every default and the library's own configuration file;
// false then. A file the library cannot parse leaves every default too, said in app.log and on
// standard error.
bool loadAppConfig(const std::string& executable_folder);

// Why the library cannot read `text` as the file: empty for a JSON object (comments allowed, a
// UTF-8 byte order mark skipped) and for an empty file, else the parse error.
std::string appConfigParseError(std::string_view text);

// The configured OAuth client file: a name without ':' that does not begin with "//" is taken
// relative to the executable's folder.
std::string resolveOAuthFile(const std::string& configured, const std::string& executable_folder);

}  // namespace tvl

#endif  // APP_SHELL_APP_CONFIG_FILE_H_
