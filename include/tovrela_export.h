#ifndef TOVRELA_EXPORT_H_
#define TOVRELA_EXPORT_H_

// Symbols of libTovrelaSDK.so that callers may use; everything else in the library is hidden.
#if defined(TOVRELA_SDK_BUILD)
#define TOVRELA_API __attribute__((visibility("default")))
#else
#define TOVRELA_API
#endif

#endif  // TOVRELA_EXPORT_H_
