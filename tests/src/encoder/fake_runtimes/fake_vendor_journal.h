#ifndef TOVRELA_TESTS_SRC_ENCODER_FAKE_RUNTIMES_FAKE_VENDOR_JOURNAL_H_
#define TOVRELA_TESTS_SRC_ENCODER_FAKE_RUNTIMES_FAKE_VENDOR_JOURNAL_H_

// Shared by the fake vendor runtimes and the tests: one journal of calls in the order they came
// from every fake, failures on command, and scripted values.

#include <cstddef>

extern "C" {
void fakeVendorReset();
void fakeVendorRecord(const char* entry);
size_t fakeVendorJournalSize();
const char* fakeVendorJournalEntry(size_t index);
// The next `times` calls of `call` (-1: every call) answer `status`.
void fakeVendorFailOn(const char* call, int status, int times);
// The scripted failure status of this call of `call`, 0 when none.
int fakeVendorFailure(const char* call);
void fakeVendorSet(const char* key, long value);
long fakeVendorGet(const char* key, long fallback);
// The PCI GPUs of the fake sysfs tree, for the fake Vulkan loader: "dddd:bb:dd.f vendor" entries
// (vendor in hex) separated by ';'. Kept across fakeVendorReset.
void fakeVendorSetGpuList(const char* list);
const char* fakeVendorGpuList();
// The fake libva's surface memory, for the fake encoder and the tests: NV12 rows at *pitch.
typedef const unsigned char* (*FakeSurfaceReader)(unsigned surface, int* pitch);
void fakeVendorSetSurfaceReader(FakeSurfaceReader reader);
FakeSurfaceReader fakeVendorSurfaceReader();
}

#endif  // TOVRELA_TESTS_SRC_ENCODER_FAKE_RUNTIMES_FAKE_VENDOR_JOURNAL_H_
