// Content matching: which candidate workspace file holds the content of a server file, by
// digest ("client-ExactMatch") or by the most lines in common with content the server streams
// ("client-OpenMatch" to "client-AckMatch"). The handlers run on the dispatch thread; the
// comparisons of one pass may run on up to 32 worker threads, each on objects of its own.
#pragma once

#include <memory>

#include "client/clienthandles.h"

class Client;
class DiffFlags;
class Error;
class FileSys;
class Rpc;
class Sequence;
class StrBufDict;

// A received file kept for matching, with the variables of its match.
class ClientMatchFile : public ClientFile {
public:
    ~ClientMatchFile() override;

    StrBufDict* matchVars = nullptr;
};

struct ClientMatch {
    static constexpr int kMaxThreads = 32;

    static void Exact(Rpc* rpc, Error* e);
    static void Open(Rpc* rpc, Error* e);
    static void Close(Rpc* rpc, Error* e);
    static void Ack(Rpc* rpc, Error* e);

    // The match variables of "client-OpenMatch", kept with the file.
    static void SaveMatchVars(Client* c, ClientMatchFile* file, Error* e);
    // Chooses the candidate for the received content; its choice goes into matchVars.
    static void MatchContent(Client* c, ClientMatchFile* file, Error* e);
};

// Target lines that the candidate also has, in order (a longest common subsequence of lines).
// The candidate's file is closed afterwards, and candidateFile deleted when given.
int CommonLineCount(const Sequence* target, FileSys* candidateFile, Sequence* candidate);

// The body of a matching thread: a copy of the target on the thread's own file object, compared
// with the candidate; *out gets the count (0 when the target cannot be read again), *failed is
// set when the comparison itself failed. Deletes nothing; the caller owns every argument.
void MatchWorker(FileSys* targetFile, const Sequence* target, Sequence* candidate, const DiffFlags& flags,
                 int* out, bool* failed);
