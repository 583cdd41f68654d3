// The handlers through which a server changes files in the client's workspace: receiving a
// file (open, write, close, and their diff and match forms), deleting, changing permissions,
// moving and converting one. Every path passes ClientSettings::CheckClientFile before the disk
// is touched, and a receiving file replaces the workspace entry only at a committed close.
// Called by the dispatch thread of the client.
#pragma once

class Error;
class Rpc;

struct ClientFileHandlers {
    static void Open(Rpc* rpc, Error* e);
    static void Write(Rpc* rpc, Error* e);
    static void Close(Rpc* rpc, Error* e);
    static void Delete(Rpc* rpc, Error* e);
    static void Chmod(Rpc* rpc, Error* e);
    static void Move(Rpc* rpc, Error* e);
    static void Convert(Rpc* rpc, Error* e);
};
