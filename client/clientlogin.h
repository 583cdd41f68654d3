// The client's side of logging in: answering prompts and password challenges, keeping the
// tickets a server hands out and running single-sign-on steps. Handlers of the client's RPC
// table; they run on the thread that dispatches the connection's messages.
#pragma once

class Error;
class Rpc;

// "client-Prompt", "client-Crypto", "client-SetPassword", "client-SSO".
void ClientPrompt(Rpc* rpc, Error* e);
void ClientCrypto(Rpc* rpc, Error* e);
void ClientSetPassword(Rpc* rpc, Error* e);
void ClientSso(Rpc* rpc, Error* e);

// The largest single-sign-on answer passed back to the server.
constexpr int kSsoMaxLength = 131072;
