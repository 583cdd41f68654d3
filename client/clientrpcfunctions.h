// The client's dispatch table: the functions a server may call back while a command runs,
// each a handler of the Client being dispatched. Functions whose work this build lacks answer
// with a fatal error that ends the command. Immutable static data.
#pragma once

#include "rpc/rpcdispatch.h"

extern const RpcDispatch ClientRpcFunctions[];
