#ifndef TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_QUERY_H_
#define TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_QUERY_H_

// Queries of the Direct3D 11 stand-in (d3d11_device.h): the device's CreateQuery and the immediate
// context's Begin, End and GetData, as functions taking the device or context first. Work of this
// layer is done when each context call returns, so a timestamp is the device clock (nanoseconds
// of the monotonic clock) when End is called and its data is ready at once; a disjoint query
// reports that frequency and never a disjoint interval.

#include <cstdint>
#include <mutex>

#include "api/scoped_refptr.h"
#include "platform/linux/gpu/d3d11_device.h"
#include "rtc_base/ref_count.h"

namespace halvo::internal {

enum D3D11_QUERY : uint32_t {
  D3D11_QUERY_EVENT = 0,
  D3D11_QUERY_TIMESTAMP = 2,
  D3D11_QUERY_TIMESTAMP_DISJOINT = 3,
};

struct D3D11_QUERY_DESC {
  D3D11_QUERY Query = D3D11_QUERY_EVENT;
  uint32_t MiscFlags = 0;
};

struct D3D11_QUERY_DATA_TIMESTAMP_DISJOINT {
  uint64_t Frequency = 0;
  int32_t Disjoint = 0;
};

inline constexpr uint32_t D3D11_ASYNC_GETDATA_DONOTFLUSH = 0x1;

class ID3D11Query : public rtc::RefCountInterface {
 public:
  explicit ID3D11Query(const D3D11_QUERY_DESC& desc) : desc_(desc) {}
  void GetDesc(D3D11_QUERY_DESC* desc) const { *desc = desc_; }

 private:
  friend void D3D11QueryBegin(ID3D11DeviceContext*, ID3D11Query*);
  friend void D3D11QueryEnd(ID3D11DeviceContext*, ID3D11Query*);
  friend HRESULT D3D11QueryGetData(ID3D11DeviceContext*, ID3D11Query*, void*, uint32_t, uint32_t);

  const D3D11_QUERY_DESC desc_;
  std::mutex mutex_;  // guards the fields below
  bool begun_ = false;
  bool ended_ = false;
  uint64_t timestamp_ = 0;
};

// ID3D11Device::CreateQuery: event, timestamp and timestamp-disjoint queries.
HRESULT D3D11CreateQuery(ID3D11Device* device, const D3D11_QUERY_DESC* desc, rtc::scoped_refptr<ID3D11Query>* query);
// ID3D11DeviceContext::Begin: disjoint queries only.
void D3D11QueryBegin(ID3D11DeviceContext* context, ID3D11Query* query);
// ID3D11DeviceContext::End: the point a query measures.
void D3D11QueryEnd(ID3D11DeviceContext* context, ID3D11Query* query);
// ID3D11DeviceContext::GetData: S_OK with `data` filled (uint64_t for a timestamp,
// D3D11_QUERY_DATA_TIMESTAMP_DISJOINT for a disjoint query, a 32-bit TRUE for an event); S_FALSE
// before End; E_INVALIDARG for a size that does not fit the query.
HRESULT D3D11QueryGetData(ID3D11DeviceContext* context, ID3D11Query* query, void* data, uint32_t size,
                          uint32_t flags);

}  // namespace halvo::internal

#endif  // TOVRELA_SRC_PLATFORM_LINUX_GPU_D3D11_QUERY_H_
