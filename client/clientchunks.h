// Receiving a file as the chunks that changed: "client-ChunkMap" compares the server's chunk map
// of the new content with the workspace file and names the chunks the client lacks;
// "client-WriteFileChunks" assembles the new file from local chunks and received ones. The map
// of a delta waits in a temporary file of the command's ClientTempFiles between the two, holding
// no descriptor; what was answered waits in a ChunkAnswers handle. Called by the dispatch thread
// of the client.
#pragma once

#include <memory>

#include "support/handletable.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class ChunkMap;
class Client;
class ClientFile;
class Error;
class FileSys;
class Rpc;

struct ClientChunkHandlers {
    // "client-ChunkMap" and "client-WriteFileChunks".
    static void ReceiveMap(Rpc* rpc, Error* e);
    static void WriteChunks(Rpc* rpc, Error* e);
    // Called by the close of a received file before it is committed: a file answered with a
    // delta but sent no chunk message is rebuilt from its local chunks, and a file that still
    // lacks chunks of its map fails rather than keep holes.
    static void BeforeClose(Client* c, ClientFile* cf, Error* e);

    // The two steps of "client-ChunkMap" on the workspace file, apart so that a caller can act
    // between them: the file checked and held where it is now (see ClientDir::Hold), or null
    // with the refusal in e; then the map of what that hold reaches, a link at the name read
    // once by the hold, whatever stands there since. False, with nothing in e, for no file.
    static std::unique_ptr<FileSys> HoldLocal(Client* c, const StrPtr& path, Error* e);
    static bool MapOfHeld(FileSys* held, ChunkMap* local, Error* e);
};

// Per workspace path, how "client-ChunkMap" answered: with a delta (the server's map then waits
// in the command's ClientTempFiles), with "same" (nothing waits: the new content is the old
// file), or with a refusal after the map was read. A delta or "same" keeps the digest of the local
// map it compared, so that a file changed before its rebuild is noticed, and so that a close knows
// the file was to be rebuilt.
class ChunkAnswers : public LastChance {
public:
    enum Answer { Delta, Same, Refused };

    // The command's object under "chunkAnswers"; with create, a new one when there is none.
    static ChunkAnswers* Get(Client* client, bool create, Error* e);

    void Record(const StrPtr& path, Answer answer, const StrPtr& localDigest);
    // The answer recorded for the path, forgotten from now on; false when none is.
    bool Take(const StrPtr& path, Answer* answer, StrBuf* localDigest);
    // Whether the path was answered with a delta or "same": its file is to be rebuilt.
    bool Rebuilds(const StrPtr& path);

private:
    // Per path the answer's letter ('D', 'S' or 'R') followed by the local digest.
    StrBufDict answers;
};
