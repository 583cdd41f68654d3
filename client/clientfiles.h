// The handlers through which a server changes files in the client's workspace: receiving a
// file (open, write, close, and their diff and match forms), deleting, changing permissions,
// moving and converting one. Every path passes ClientSettings::CheckClientFile before the disk
// is touched, and a receiving file replaces the workspace entry only at a committed close.
// Called by the dispatch thread of the client.
#pragma once

class Client;
class ClientFile;
class Error;
class Rpc;
class StrPtr;

struct ClientFileHandlers {
    static void Open(Rpc* rpc, Error* e);
    static void Write(Rpc* rpc, Error* e);
    static void Close(Rpc* rpc, Error* e);
    static void Delete(Rpc* rpc, Error* e);
    static void Chmod(Rpc* rpc, Error* e);
    static void Move(Rpc* rpc, Error* e);
    static void Convert(Rpc* rpc, Error* e);

    // The open that the receiving handlers share: the file named by "path" and "type", checked
    // and held, goes into `cf`, which is installed under `handle` (and owned by the table from
    // then on, failed or not). False when there is nothing to receive into: the check refused
    // (reported), or the install failed (in e).
    static bool InstallChecked(Client* c, const StrPtr& handle, ClientFile* cf, Error* e);
    // Content that is only compared with the workspace file goes to a temporary file of its
    // own in the temporary directory.
    static void ReceiveAside(ClientFile* cf, const StrPtr& path, const StrPtr& diffFlags);
    // filesys.client.nullsync as the last open of this thread took it: while it holds, the
    // transfer handlers of the thread (open, write and close in every form, and the chunk
    // handlers) receive without touching the disk. One reading serves them all, so that a
    // change of the tunable between an open and its writes cannot part them.
    static int TakeNullSync();
    static int NullSync();
};
