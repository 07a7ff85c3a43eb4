#ifndef TOVRELA_SRC_C_API_RENDERER_LEASE_H_
#define TOVRELA_SRC_C_API_RENDERER_LEASE_H_

#include "platform/desktop/renderer_lease.h"

namespace halvo::capi {

using RendererLease = halvo::RendererLease;

}  // namespace halvo::capi

#endif  // TOVRELA_SRC_C_API_RENDERER_LEASE_H_
