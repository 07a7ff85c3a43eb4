#include "app/host/input/keyboard_layouts.h"

#include <stdio.h>

#include <mutex>

#include "app/host/input/layout_names.h"
#include "platform/keyboard_groups.h"

namespace tvl {
namespace {

class XkbLayoutSystem final : public KeyboardLayoutSystem {
 public:
  explicit XkbLayoutSystem(std::unique_ptr<platform::KeyboardGroups> keyboard)
      : keyboard_(std::move(keyboard)) {}
  std::vector<Layout> layouts() override {
    std::vector<Layout> result;
    for (const platform::XkbLayout& layout : keyboard_->layouts()) {
      result.push_back({layout.layout, layout.variant});
    }
    return result;
  }
  int currentGroup() override { return keyboard_->lockedGroup(); }
  bool switchToGroup(int group) override { return keyboard_->lockGroup(group); }
  bool capsLockOn() override { return keyboard_->capsLockOn(); }

 private:
  std::unique_ptr<platform::KeyboardGroups> keyboard_;
};

std::mutex system_mutex;  // guards layoutSystem()

// Never destroyed: a detached worker (the Caps Lock check) can still read it while the process
// exits, and closing its display under that reader freed the display twice.
std::shared_ptr<KeyboardLayoutSystem>& layoutSystem() {
  static auto* system = new std::shared_ptr<KeyboardLayoutSystem>();
  return *system;
}

std::shared_ptr<KeyboardLayoutSystem> currentSystem() {
  std::lock_guard<std::mutex> lock(system_mutex);
  if (!layoutSystem()) layoutSystem() = createXkbLayoutSystem();
  return layoutSystem();
}

uint64_t handleFor(int group, const KeyboardLayoutSystem::Layout& layout) {
  return (static_cast<uint64_t>(group) << 16) | languageIdForLayout(layout.layout);
}

}  // namespace

std::unique_ptr<KeyboardLayoutSystem> createXkbLayoutSystem(const std::string& display_name) {
  std::unique_ptr<platform::KeyboardGroups> keyboard = platform::KeyboardGroups::open(display_name);
  if (!keyboard) return nullptr;
  return std::make_unique<XkbLayoutSystem>(std::move(keyboard));
}

void setKeyboardLayoutSystem(std::unique_ptr<KeyboardLayoutSystem> system) {
  std::lock_guard<std::mutex> lock(system_mutex);
  layoutSystem() = std::move(system);
}

std::string keyboardLayoutId(uint64_t layout) {
  char id[16];
  snprintf(id, sizeof(id), "%08llX", static_cast<unsigned long long>(layout & 0xFFFFFFFFull));
  return id;
}

std::vector<uint64_t> listInstalledKeyboardLayouts() {
  std::vector<uint64_t> handles;
  std::shared_ptr<KeyboardLayoutSystem> system = currentSystem();
  if (!system) return handles;
  const std::vector<KeyboardLayoutSystem::Layout> layouts = system->layouts();
  for (size_t group = 0; group < layouts.size(); ++group) {
    handles.push_back(handleFor(static_cast<int>(group), layouts[group]));
  }
  return handles;
}

std::string keyboardLayoutDisplayName(uint64_t layout) {
  const int group = static_cast<int>((layout >> 16) & 0xFFFF);
  const unsigned language = static_cast<unsigned>(layout & 0xFFFF);
  if (std::shared_ptr<KeyboardLayoutSystem> system = currentSystem()) {
    const std::vector<KeyboardLayoutSystem::Layout> layouts = system->layouts();
    if (group < static_cast<int>(layouts.size()) &&
        handleFor(group, layouts[static_cast<size_t>(group)]) == layout) {
      const KeyboardLayoutSystem::Layout& entry = layouts[static_cast<size_t>(group)];
      if (std::optional<std::string> name = layoutDisplayName(entry.layout, entry.variant)) return *name;
    }
  }
  return "输入法 " + std::to_string(language);
}

Json listKeyboardLayouts() {
  Json list = Json::array();
  std::shared_ptr<KeyboardLayoutSystem> system = currentSystem();
  if (!system) return list;
  const int current = system->currentGroup();
  const std::vector<uint64_t> handles = listInstalledKeyboardLayouts();
  for (size_t group = 0; group < handles.size(); ++group) {
    Json entry = Json::object();
    entry["id"] = keyboardLayoutId(handles[group]);
    entry["name"] = keyboardLayoutDisplayName(handles[group]);
    entry["cur"] = static_cast<int>(group) == current;
    list.mutableItems().push_back(std::move(entry));
  }
  return list;
}

bool switchKeyboardLayout(const std::string& id) {
  std::shared_ptr<KeyboardLayoutSystem> system = currentSystem();
  if (!system) return false;
  const std::vector<uint64_t> handles = listInstalledKeyboardLayouts();
  for (size_t group = 0; group < handles.size(); ++group) {
    if (keyboardLayoutId(handles[group]) == id) return system->switchToGroup(static_cast<int>(group));
  }
  return false;
}

void switchToNextKeyboardLayout() {
  std::shared_ptr<KeyboardLayoutSystem> system = currentSystem();
  if (!system) return;
  const size_t count = system->layouts().size();
  if (count < 2) return;
  const int current = system->currentGroup();
  const size_t next =
      current >= 0 && static_cast<size_t>(current) < count ? (static_cast<size_t>(current) + 1) % count : 0;
  system->switchToGroup(static_cast<int>(next));
}

bool isCapsLockOn() {
  std::shared_ptr<KeyboardLayoutSystem> system = currentSystem();
  return system && system->capsLockOn();
}

}  // namespace tvl
