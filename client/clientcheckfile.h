// "client-CheckFile": what the server learns about a workspace file before it acts on it (adds
// it, reverts a move, picks its type): whether it exists, whether its content equals a digest,
// the type to add it as, its size. A file that must not be added gets a note to the user and no
// answer. Every path is confined like the file handlers' paths. Called by the dispatch thread.
#pragma once

class Client;
class Error;
class Rpc;
class StrBuf;
class StrPtr;

struct ClientCheckFile {
    static void Handle(Rpc* rpc, Error* e);

    // The alt-sync agent's word on the file of the message: 1 when it answered for the client
    // (status set), 0 when the local check goes on, -1 when the agent could not be asked (the
    // handler then stops). No agent is joined in this build: the local check always goes on.
    static int AltSyncCheck(Client* c, StrBuf* status, Error* e);
    // The status that an agent's "checkFile" value stands for.
    static const char* AgentStatus(const StrPtr& checkFile);
};
