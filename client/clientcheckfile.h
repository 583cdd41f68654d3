// "client-CheckFile": what the server learns about a workspace file before it acts on it (adds
// it, reverts a move, picks its type): whether it exists, whether its content equals a digest,
// the type to add it as, its size. A file that must not be added gets a note to the user and no
// answer. Every path is confined like the file handlers' paths. Called by the dispatch thread.
#pragma once

class Error;
class Rpc;

struct ClientCheckFile {
    // A file named by an alt-sync request ("altSync") is judged first by the user's alt-sync
    // agent, when one is set; the local check answers when the agent says "exists" or fails.
    static void Handle(Rpc* rpc, Error* e);
};
