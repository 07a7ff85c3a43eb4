/*
 * Keeps one process-wide state behind plain C functions: tests script failures and values, the
 * fakes record their calls and look those scripts up, and the tests then read the journal by
 * index. Each exported function takes the mutex once and calls no other exported one, because
 * std::mutex cannot be locked twice by the same thread.
 */
#include "fake_vendor_journal.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Failure {
  int status = 0;
  int times = 0;
};

struct State {
  std::mutex mutex;  // guards every member
  std::vector<std::string> journal;
  std::map<std::string, Failure> failures;
  std::map<std::string, long> values;
  FakeSurfaceReader reader = nullptr;
  std::string gpus;
};

// Never deleted, so calls made while static objects are destroyed at exit still find it.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

extern "C" {

// The surface reader and the GPU list stay as they were.
void fakeVendorReset() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().journal.clear();
  state().failures.clear();
  state().values.clear();
}

void fakeVendorRecord(const char* entry) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().journal.emplace_back(entry);
}

size_t fakeVendorJournalSize() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().journal.size();
}

// An index past the end gives an empty string. The pointer refers to the journal's own string, so
// copy the text before the journal changes.
const char* fakeVendorJournalEntry(size_t index) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return index < state().journal.size() ? state().journal[index].c_str() : "";
}

void fakeVendorFailOn(const char* call, int status, int times) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failures[call] = Failure{status, times};
}

int fakeVendorFailure(const char* call) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().failures.find(call);
  // A used-up script stays in the map with times 0. With times 2, two calls get the status and the
  // third gets 0; a negative count is never lowered.
  if (it == state().failures.end() || it->second.times == 0)
    return 0;
  if (it->second.times > 0)
    --it->second.times;
  return it->second.status;
}

void fakeVendorSet(const char* key, long value) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().values[key] = value;
}

long fakeVendorGet(const char* key, long fallback) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().values.find(key);
  return it == state().values.end() ? fallback : it->second;
}

void fakeVendorSetSurfaceReader(FakeSurfaceReader reader) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().reader = reader;
}

FakeSurfaceReader fakeVendorSurfaceReader() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().reader;
}
void fakeVendorSetGpuList(const char* list) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().gpus = list ? list : "";
}
const char* fakeVendorGpuList() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().gpus.c_str();
}
}
