// The client's dispatch table: the functions a server may call back while a command runs,
// each a handler of the Client being dispatched. Immutable static data.
#pragma once

#include "rpc/rpcdispatch.h"

extern const RpcDispatch ClientRpcFunctions[];

// "client-Ack": the answer to "confirm" after a step, declined when the step's handle recorded
// a failure. The file handlers answer through it too.
void ClientAck(Rpc* rpc, Error* e);
