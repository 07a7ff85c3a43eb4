#ifndef TOVRELA_SRC_DIAGNOSTICS_DIAGNOSTICS_HOOKS_H_
#define TOVRELA_SRC_DIAGNOSTICS_DIAGNOSTICS_HOOKS_H_

namespace halvo::diagnostics {

// Puts the timestamp probe, the capture- and encode-timing recorders, the capture side's frame
// dump and the encoded-stream dump behind the hooks that screen capture and the encoders call. Runs once when the library loads;
// calling it again changes nothing. Any thread.
void installDiagnosticsHooks();

}  // namespace halvo::diagnostics

#endif  // TOVRELA_SRC_DIAGNOSTICS_DIAGNOSTICS_HOOKS_H_
