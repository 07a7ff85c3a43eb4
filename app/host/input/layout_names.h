// Chinese names of XKB layouts: the English description from the XKB rules list, translated
// through xkeyboard-config's zh_CN message catalogue, which is read directly (the process's
// own locale does not matter).
#ifndef APP_HOST_INPUT_LAYOUT_NAMES_H_
#define APP_HOST_INPUT_LAYOUT_NAMES_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

namespace tvl {

// The translation of `message` in the GNU message catalogue (.mo) at `path`; nullopt when the
// file cannot be read or holds no translation.
std::optional<std::string> translateFromCatalogue(const std::string& path, std::string_view message);

// "English (US)" for ("us", ""), "English (US, intl., with dead keys)" for ("us", "intl"), from
// the rules list at `lst_path`; nullopt when not listed.
std::optional<std::string> layoutDescription(const std::string& lst_path, const std::string& layout,
                                             const std::string& variant);

// The display name of a layout in Simplified Chinese, else its English description; nullopt
// when the layout is not listed.
std::optional<std::string> layoutDisplayName(const std::string& layout, const std::string& variant);

// The Windows language id for an XKB layout code ("cn" -> 0x0804); 0 when not in the table.
uint16_t languageIdForLayout(const std::string& layout);

}  // namespace tvl

#endif  // APP_HOST_INPUT_LAYOUT_NAMES_H_
