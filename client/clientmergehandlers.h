// The handlers through which a server runs a merge on the client: open (two- or three-way),
// write each block, and close, where the result is chosen automatically or by the user and put
// in place of the workspace file. The workspace path passes ClientSettings::CheckClientFile
// before anything is written beside it. Called by the dispatch thread of the client.
#pragma once

class Error;
class Rpc;

struct ClientMergeHandlers {
    static void Open(Rpc* rpc, Error* e);
    static void Write(Rpc* rpc, Error* e);
    static void Close(Rpc* rpc, Error* e);
};
