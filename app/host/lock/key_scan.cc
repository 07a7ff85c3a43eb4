#include "app/host/lock/key_scan.h"

#include <string.h>

#include "app/host/input/input_injector.h"
#include "app/ui/window/virtual_keys.h"
#include "platform/xtest_input.h"

namespace tvl {
namespace {

// The key the injector presses for `vk` on this layout (its keysym at the first level, else its
// position), or 0 when it would fall back to a spare key.
unsigned injectedKey(uint16_t vk, const std::vector<platform::KeyLevels>& keys) {
  const VirtualKeyTarget target = virtualKeyTarget(vk);
  if (target.keysym != 0) {
    for (const platform::KeyLevels& key : keys) {
      if (key.plain == target.keysym) return key.keycode;
    }
  }
  if (target.xkbName) {
    for (const platform::KeyLevels& key : keys) {
      if (key.xkbName == target.xkbName) return key.keycode;
    }
  }
  return 0;
}

// A virtual-key code that the injector turns into `key`, or 0.
uint16_t virtualKeyOf(const platform::KeyLevels& key, const std::vector<platform::KeyLevels>& keys) {
  uint16_t candidates[2] = {0, 0};
  // Letters and digits are injected by character, the rest by position.
  if (key.plain >= 'a' && key.plain <= 'z') candidates[0] = static_cast<uint16_t>('A' + (key.plain - 'a'));
  if (key.plain >= '0' && key.plain <= '9') candidates[0] = static_cast<uint16_t>(key.plain);
  if (const VirtualKey* positional = virtualKeyForXkbName(key.xkbName)) candidates[1] = positional->vk;
  for (uint16_t vk : candidates) {
    if (vk != 0 && vk <= 0xFF && injectedKey(vk, keys) == key.keycode) return vk;
  }
  return 0;
}

}  // namespace

int16_t scanCharacter(char16_t unit, const std::vector<platform::KeyLevels>& keys) {
  if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0) || (unit >= 0xD800 && unit <= 0xDFFF)) return -1;
  const uint32_t keysym = platform::keysymForCodepoint(unit);
  for (bool shift : {false, true}) {
    for (const platform::KeyLevels& key : keys) {
      if ((shift ? key.shifted : key.plain) != keysym) continue;
      if (uint16_t vk = virtualKeyOf(key, keys)) {
        return static_cast<int16_t>(vk | (shift ? kKeyScanShift : 0));
      }
    }
  }
  return -1;
}

}  // namespace tvl
