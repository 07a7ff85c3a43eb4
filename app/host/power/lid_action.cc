#include "app/host/power/lid_action.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

namespace tvl {
namespace {

std::atomic<LidLogger> lid_sink{nullptr};
std::unique_ptr<LidPower> power;
std::unique_ptr<platform::RegistryStore> registry;

LidPower* lidPower() {
  if (!power) power = createLogindLidPower();
  return power.get();
}

platform::RegistryStore* lidRegistry() {
  if (!registry) platform::RegistryStore::open(platform::RegistryScope::kMachine, &registry);
  return registry.get();
}

}  // namespace

void setLidPower(std::unique_ptr<LidPower> replacement) { power = std::move(replacement); }
void setLidRegistry(std::unique_ptr<platform::RegistryStore> replacement) { registry = std::move(replacement); }
void setLidLogger(LidLogger sink) { lid_sink.store(sink); }

void logLid(const char* format, ...) {
  const LidLogger sink = lid_sink.load();
  if (!sink) return;
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  sink(line);
}

bool readLidActionRecord(LidActionRecord* record) {
  platform::RegistryStore* store = lidRegistry();
  if (!store) return false;
  platform::RegistryValue scheme;
  if (store->getValue(kLidActionKey, "Scheme", &scheme) != 0 ||
      scheme.type != platform::RegistryType::kBinary || scheme.data.size() != record->scheme.size()) {
    return false;
  }
  LidActionRecord read;
  memcpy(read.scheme.data(), scheme.data.data(), read.scheme.size());
  if (store->getDword(kLidActionKey, "AC", &read.ac) != 0 ||
      store->getDword(kLidActionKey, "DC", &read.dc) != 0) {
    return false;
  }
  *record = read;
  return true;
}

bool writeLidAction(const PowerScheme& scheme, uint32_t ac, uint32_t dc) {
  LidPower* target = lidPower();
  int ac_result = 1, dc_result = 1, apply_result = 1;
  if (target) target->writeIndexes(scheme, ac, dc, &ac_result, &dc_result, &apply_result);
  if (ac_result != 0 || dc_result != 0 || apply_result != 0) {
    logLid("[lid] 写合盖动作失败 ac=%lu dc=%lu apply=%lu", static_cast<unsigned long>(ac_result),
           static_cast<unsigned long>(dc_result), static_cast<unsigned long>(apply_result));
    return false;
  }
  return true;
}

void disableLidSleepForSession() {
  LidActionRecord existing;
  if (readLidActionRecord(&existing)) return;
  LidPower* source = lidPower();
  std::optional<PowerScheme> scheme = source ? source->activeScheme() : std::nullopt;
  if (!scheme) {
    logLid("[lid] 读不到当前电源方案,合盖仍按系统设置");
    return;
  }
  uint32_t ac = 0, dc = 0;
  if (!source->readIndexes(&ac, &dc)) {
    logLid("[lid] 读不到合盖动作,合盖仍按系统设置");
    return;
  }
  if (ac == 0 && dc == 0) return;
  platform::RegistryStore* store = lidRegistry();
  const bool saved =
      store && store->createKey(kLidActionKey) == 0 &&
      store->setValue(kLidActionKey, "Scheme", platform::RegistryType::kBinary,
                      std::string(reinterpret_cast<const char*>(scheme->data()), scheme->size())) == 0 &&
      store->setDword(kLidActionKey, "AC", ac) == 0 && store->setDword(kLidActionKey, "DC", dc) == 0;
  if (!saved) {
    logLid("[lid] 记不下原来的合盖动作,不改");
    return;
  }
  if (writeLidAction(*scheme, 0, 0)) {
    logLid("[lid] 被控期间合盖不睡眠(原来 插电=%lu 电池=%lu)", static_cast<unsigned long>(ac),
           static_cast<unsigned long>(dc));
  } else {
    store->deleteTree(kLidActionKey);
  }
}

void restoreLidAction() {
  LidActionRecord record;
  if (!readLidActionRecord(&record)) return;
  if (!writeLidAction(record.scheme, record.ac, record.dc)) return;
  logLid("[lid] 合盖动作已改回(插电=%lu 电池=%lu)", static_cast<unsigned long>(record.ac),
         static_cast<unsigned long>(record.dc));
  lidRegistry()->deleteTree(kLidActionKey);
}

void restoreLeftoverLidAction() {
  LidActionRecord record;
  if (!readLidActionRecord(&record)) return;
  logLid("[lid] 上次被控时改的合盖动作没改回,现在改回");
  restoreLidAction();
}

}  // namespace tvl
