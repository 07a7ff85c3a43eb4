// Six-digit connect codes and the pictures of device cards.
//
// Every device has a code: the one the account service gave it, else one derived from its id by
// 32-bit FNV-1a. A card shows the picture of that device's screen saved at the end of the last
// session (under the LocalAppData folder), else one of six stock pictures chosen by the derived
// code, so a device keeps its picture when the service later assigns a code.
#ifndef APP_UI_PAGES_CONNECT_CODE_H_
#define APP_UI_PAGES_CONNECT_CODE_H_

#include <string>
#include <string_view>

#include "app/core/json.h"

namespace tvl {

// FNV-1a of the id's bytes up to its first NUL, modulo 1000000, as six digits.
std::string deriveConnectCode(std::string_view deviceId);
// Exactly six ASCII digits.
bool isConnectCode(std::string_view text);
// The record's "connect_code" when it is a code, else the code derived from its "id".
std::string deviceConnectCode(const Json& device);
// The "ConnectCode" setting when it is a code, else the code derived from this device id.
std::string localConnectCode(const std::string& deviceId);
// <LocalAppData>/Tovrela/DeviceCards/<id with bytes other than [A-Za-z0-9-] as '_'>.jpg; empty for
// an empty id or when the folder is unknown or its path is longer than 259 bytes.
std::string deviceCardPath(const std::string& deviceId);
// "file:<path>|<stock>" when the saved picture exists, else the stock picture's icon name.
std::string deviceCardImage(const std::string& deviceId);

}  // namespace tvl

#endif  // APP_UI_PAGES_CONNECT_CODE_H_
