// The RPC layer's own functions, the first dispatch table of every service:
// "compress1", "compress2", "echo", "flush1", "flush2", "protocol",
// "release", "release2". Immutable static data.
#pragma once

#include "rpc/rpcdispatch.h"

extern const RpcDispatch RpcLayerFunctions[];
