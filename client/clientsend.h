// The handler through which a server asks for a workspace file ("client-SendFile"): it answers
// "unchanged" when the server's digest matches, else sends the file whole or, where the server
// offers it, as a chunk map and the chunks the server lacks. The file passes the same checks as
// every file a server names. Called by the dispatch thread of the client.
#pragma once

#include <cstdint>

class Client;
class Error;
class FileSys;
class MD5;
class Rpc;
class StrPtr;

struct ClientSend {
    static void SendFile(Rpc* rpc, Error* e);

    // Sends the open file from its position in messages of FileSys::BufferSize bytes to the
    // server function `write` under `handle`; with digestOn the bytes also feed md5 (when
    // given). *sent grows by the bytes sent; size and path are for the progress display.
    static void SendWhole(Client* c, FileSys* f, MD5* md5, int64_t* sent, int64_t size, bool digestOn,
                          const StrPtr& handle, const StrPtr& write, const StrPtr& path, Error* e);

    // Whether reading the file object gives the bytes on disk unchanged: no character-set
    // converter, compression, line-end translation, fork stream, link or I/O handler between.
    // Only such files are described by chunk maps, which are made from the raw bytes.
    static bool ReadsRawBytes(FileSys* f);
};
