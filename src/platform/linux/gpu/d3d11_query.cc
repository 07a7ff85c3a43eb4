#include "platform/linux/gpu/d3d11_query.h"

#include <chrono>
#include <cstring>

#include "api/make_ref_counted.h"

namespace halvo::internal {

HRESULT D3D11CreateQuery(ID3D11Device* device, const D3D11_QUERY_DESC* desc, rtc::scoped_refptr<ID3D11Query>* query) {
  if (!device || !desc || !query)
    return E_INVALIDARG;
  switch (desc->Query) {
    case D3D11_QUERY_EVENT:
    case D3D11_QUERY_TIMESTAMP:
    case D3D11_QUERY_TIMESTAMP_DISJOINT:
      *query = rtc::make_ref_counted<ID3D11Query>(*desc);
      return S_OK;
  }
  return E_INVALIDARG;
}

void D3D11QueryBegin(ID3D11DeviceContext* context, ID3D11Query* query) {
  if (!context || !query || query->desc_.Query != D3D11_QUERY_TIMESTAMP_DISJOINT)
    return;
  std::lock_guard<std::mutex> lock(query->mutex_);
  query->begun_ = true;
  query->ended_ = false;
}

void D3D11QueryEnd(ID3D11DeviceContext* context, ID3D11Query* query) {
  if (!context || !query)
    return;
  std::lock_guard<std::mutex> lock(query->mutex_);
  if (query->desc_.Query == D3D11_QUERY_TIMESTAMP_DISJOINT && !query->begun_)
    return;
  query->begun_ = false;
  query->ended_ = true;
  query->timestamp_ = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

HRESULT D3D11QueryGetData(ID3D11DeviceContext* context, ID3D11Query* query, void* data, uint32_t size,
                          uint32_t) {
  if (!context || !query)
    return E_INVALIDARG;
  size_t needed = sizeof(uint32_t);
  if (query->desc_.Query == D3D11_QUERY_TIMESTAMP)
    needed = sizeof(uint64_t);
  else if (query->desc_.Query == D3D11_QUERY_TIMESTAMP_DISJOINT)
    needed = sizeof(D3D11_QUERY_DATA_TIMESTAMP_DISJOINT);
  if (data && size != needed)
    return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(query->mutex_);
  if (!query->ended_)
    return S_FALSE;
  if (!data)
    return S_OK;
  switch (query->desc_.Query) {
    case D3D11_QUERY_TIMESTAMP:
      std::memcpy(data, &query->timestamp_, sizeof(uint64_t));
      break;
    case D3D11_QUERY_TIMESTAMP_DISJOINT: {
      D3D11_QUERY_DATA_TIMESTAMP_DISJOINT disjoint;
      disjoint.Frequency = 1000000000ull;
      disjoint.Disjoint = 0;
      std::memcpy(data, &disjoint, sizeof(disjoint));
      break;
    }
    default: {
      const uint32_t done = 1;
      std::memcpy(data, &done, sizeof(done));
      break;
    }
  }
  return S_OK;
}

}  // namespace halvo::internal
