// A stand-in for libXNVCtrl.so.0: one GPU whose PowerMizer mode the tests script and read back.
// Like the X server's own, the mode outlives the process that set it: it lives in the file that
// TOVRELA_FAKE_NVCTRL_STATE names, so a child process sees and changes the same GPU.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

namespace {

struct State {
  int present = 1;
  int queryOk = 1;
  int setOk = 1;
  int mode = 0;
  int sets = 0;
};

const char* statePath() { return std::getenv("TOVRELA_FAKE_NVCTRL_STATE"); }

// Without the file the state stays in this process.
State g_memory;

State load() {
  if (statePath() == nullptr) return g_memory;
  State s;
  if (FILE* f = std::fopen(statePath(), "r")) {
    if (std::fscanf(f, "%d %d %d %d %d", &s.present, &s.queryOk, &s.setOk, &s.mode, &s.sets) != 5) s = State();
    std::fclose(f);
  }
  return s;
}

void save(const State& s) {
  if (statePath() == nullptr) {
    g_memory = s;
    return;
  }
  if (FILE* f = std::fopen(statePath(), "w")) {
    std::fprintf(f, "%d %d %d %d %d\n", s.present, s.queryOk, s.setOk, s.mode, s.sets);
    std::fclose(f);
  }
}

}  // namespace

__attribute__((visibility("default"))) void fakeNvCtrlScript(int present, int queryOk, int setOk, int mode) {
  save(State{present != 0, queryOk != 0, setOk != 0, mode, 0});
}
__attribute__((visibility("default"))) int fakeNvCtrlMode() { return load().mode; }
__attribute__((visibility("default"))) int fakeNvCtrlSets() { return load().sets; }

__attribute__((visibility("default"))) Bool XNVCTRLQueryExtension(Display*, int* eventBase, int* errorBase) {
  *eventBase = 0;
  *errorBase = 0;
  return load().present ? True : False;
}

__attribute__((visibility("default"))) Bool XNVCTRLQueryTargetAttribute(Display*, int targetType, int targetId,
                                                                        unsigned int, unsigned int attribute,
                                                                        int* value) {
  const State s = load();
  if (!s.queryOk || targetType != 1 || targetId != 0 || attribute != 334) return False;
  *value = s.mode;
  return True;
}

__attribute__((visibility("default"))) Bool XNVCTRLSetTargetAttributeAndGetStatus(Display*, int targetType,
                                                                                  int targetId, unsigned int,
                                                                                  unsigned int attribute, int value) {
  State s = load();
  ++s.sets;
  const bool ok = s.setOk && targetType == 1 && targetId == 0 && attribute == 334;
  if (ok) s.mode = value;
  save(s);
  return ok ? True : False;
}

}  // extern "C"
