#include "app/host/input/layout_names.h"

#include <string.h>

#include <fstream>
#include <sstream>

namespace tvl {
namespace {

constexpr char kRulesList[] = "/usr/share/X11/xkb/rules/evdev.lst";
constexpr char kCatalogue[] = "/usr/share/locale/zh_CN/LC_MESSAGES/xkeyboard-config.mo";

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string trim(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

}  // namespace

std::optional<std::string> translateFromCatalogue(const std::string& path, std::string_view message) {
  const std::optional<std::string> data = readFile(path);
  if (!data || data->size() < 20) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  uint32_t magic = 0;
  memcpy(&magic, bytes, 4);
  const bool swapped = magic == 0xde120495u;
  if (magic != 0x950412deu && !swapped) return std::nullopt;
  auto word = [&](size_t offset) -> std::optional<uint32_t> {
    if (offset + 4 > data->size()) return std::nullopt;
    uint32_t value = 0;
    memcpy(&value, bytes + offset, 4);
    if (swapped) value = __builtin_bswap32(value);
    return value;
  };
  const std::optional<uint32_t> count = word(8), originals = word(12), translations = word(16);
  if (!count || !originals || !translations) return std::nullopt;
  auto stringAt = [&](uint32_t table, uint32_t index) -> std::optional<std::string_view> {
    const std::optional<uint32_t> length = word(table + 8ull * index);
    const std::optional<uint32_t> offset = word(table + 8ull * index + 4);
    if (!length || !offset || static_cast<uint64_t>(*offset) + *length > data->size()) return std::nullopt;
    return std::string_view(data->data() + *offset, *length);
  };
  // The originals are sorted byte-wise.
  uint32_t low = 0, high = *count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const std::optional<std::string_view> original = stringAt(*originals, middle);
    if (!original) return std::nullopt;
    const int order = original->compare(message);
    if (order == 0) {
      const std::optional<std::string_view> translation = stringAt(*translations, middle);
      if (!translation || translation->empty()) return std::nullopt;
      // Plural forms follow after a NUL; the first is the one wanted.
      return std::string(translation->substr(0, translation->find('\0')));
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return std::nullopt;
}

std::optional<std::string> layoutDescription(const std::string& lst_path, const std::string& layout,
                                             const std::string& variant) {
  std::ifstream file(lst_path);
  if (!file) return std::nullopt;
  const std::string wanted_section = variant.empty() ? "! layout" : "! variant";
  std::string section;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line[0] == '!') {
      section = trim(line);
      continue;
    }
    if (section != wanted_section) continue;
    const std::string entry = trim(line);
    const size_t space = entry.find_first_of(" \t");
    if (space == std::string::npos) continue;
    const std::string name = entry.substr(0, space);
    std::string description = trim(entry.substr(space));
    if (variant.empty()) {
      if (name == layout) return description;
    } else if (name == variant) {
      // Variant lines read "intl            us: English (US, intl., with dead keys)".
      const std::string prefix = layout + ": ";
      if (description.compare(0, prefix.size(), prefix) == 0) return description.substr(prefix.size());
    }
  }
  return std::nullopt;
}

std::optional<std::string> layoutDisplayName(const std::string& layout, const std::string& variant) {
  std::optional<std::string> description = layoutDescription(kRulesList, layout, variant);
  if (!description) return std::nullopt;
  if (std::optional<std::string> chinese = translateFromCatalogue(kCatalogue, *description)) return chinese;
  return description;
}

uint16_t languageIdForLayout(const std::string& layout) {
  struct Entry {
    const char* layout;
    uint16_t language;
  };
  static constexpr Entry kTable[] = {
      {"us", 0x0409},  {"gb", 0x0809},  {"cn", 0x0804},  {"tw", 0x0404}, {"hk", 0x0C04},
      {"jp", 0x0411},  {"kr", 0x0412},  {"de", 0x0407},  {"at", 0x0C07}, {"ch", 0x0807},
      {"fr", 0x040C},  {"be", 0x080C},  {"ca", 0x0C0C},  {"es", 0x0C0A}, {"latam", 0x080A},
      {"it", 0x0410},  {"pt", 0x0816},  {"br", 0x0416},  {"nl", 0x0413}, {"se", 0x041D},
      {"no", 0x0414},  {"dk", 0x0406},  {"fi", 0x040B},  {"is", 0x040F}, {"pl", 0x0415},
      {"cz", 0x0405},  {"sk", 0x041B},  {"hu", 0x040E},  {"ro", 0x0418}, {"bg", 0x0402},
      {"gr", 0x0408},  {"tr", 0x041F},  {"ru", 0x0419},  {"ua", 0x0422}, {"by", 0x0423},
      {"il", 0x040D},  {"ara", 0x0401}, {"ir", 0x0429},  {"in", 0x0439}, {"th", 0x041E},
      {"vn", 0x042A},  {"id", 0x0421},  {"my", 0x043E},  {"ee", 0x0425}, {"lv", 0x0426},
      {"lt", 0x0427},  {"si", 0x0424},  {"hr", 0x041A},  {"rs", 0x0C1A}, {"mn", 0x0450},
      {"kz", 0x043F},  {"ie", 0x083C},  {"au", 0x0C09},  {"nz", 0x1409},
  };
  for (const Entry& entry : kTable) {
    if (layout == entry.layout) return entry.language;
  }
  return 0;
}

}  // namespace tvl
