#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_HRESULT_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_HRESULT_H_

#include <cstdint>
#include <string>

namespace halvo::internal {

// Result codes of the D3D11 layers (surfaces and video decoding). They keep the numeric values of
// the platform they stand in for, so log texts written with formatHresultHex read the same.
using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT WAIT_ABANDONED = 0x80;
inline constexpr HRESULT WAIT_TIMEOUT = 0x102;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000Au);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001u);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004u);
inline constexpr HRESULT D3DERR_WASSTILLDRAWING = static_cast<HRESULT>(0x8876021Cu);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Exactly eight upper-case hexadecimal digits, zero-padded, no prefix; negative values are taken
// without sign, so they give eight digits too.
std::string formatHresultHex(int32_t value);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_HRESULT_H_
