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

    // filesys.client.nullsync as the last open of this thread took it: while it holds, the
    // transfer handlers of the thread (open, write and close in every form, and the chunk
    // handlers) receive without touching the disk. One reading serves them all, so that a
    // change of the tunable between an open and its writes cannot part them.
    static int TakeNullSync();
    static int NullSync();
};
