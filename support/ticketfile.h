// TicketFile: one operation on a per-user file of "port=user:ticket" lines, the login
// tickets or the trusted server keys. The caller names the file (the per-user default
// comes from the host settings); an update rewrites it under its ".lck" lock. Build
// one object per operation; any thread, each with its own object.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class FileSys;
class VarArray;

struct MsgTicket {
    static const MessageId Unusable;  // "Can't update ticket file '%file%': no usable file path."
    static const MessageId LineBreak; // "Ticket file entries cannot hold line breaks."
    static const MessageId TooLong;   // "Ticket file entries cannot be longer than %max% bytes."
};

// Users of trust entries: any user, and the two states of a recorded key.
constexpr const char* TicketAnyUser = "******";
constexpr const char* TicketTrustMarkers[] = {"**++**", "++++++", "******"};

struct TicketEntry {
    StrBuf port;
    StrBuf user;
    StrBuf ticket;
    int deleted = 0;
};

class TicketFile {
public:
    // The path is the caller's and must outlive the object.
    explicit TicketFile(const StrBuf& path);
    ~TicketFile();
    TicketFile(const TicketFile&) = delete;
    TicketFile& operator=(const TicketFile&) = delete;

    // True when the object cannot serve: already used, an empty path, a directory.
    bool Init();
    // The ticket of the first entry matching port and user, or null (read errors
    // find nothing). The text lives as long as the object.
    const char* Find(const StrPtr& port, const StrPtr& user);
    // Adds, replaces or (remove set) deletes the entry and rewrites the file.
    void Update(const StrPtr& port, const StrPtr& user, const StrPtr& ticket, int remove, Error* e);
    // "port (user) ticket" lines for every entry.
    void ListAll(StrBuf& out);
    // "port ticket" lines for the entries of exactly this user.
    void ListForUser(const StrPtr& user, StrBuf& out);

    // An address without ':' is on "localhost:".
    static void NormalisePort(const StrPtr& port, StrBuf& out);
    // Splits one line into the entry; false for a line that holds none.
    static bool ParseLine(const StrPtr& line, TicketEntry& entry);

private:
    void Load(Error* e);
    void Save(Error* e);
    bool LoadForQuery();
    TicketEntry* Match(const StrPtr& port, const StrPtr& user) const;
    TicketEntry* At(int i) const;
    int EntryCount() const;

    VarArray* entries = nullptr;
    FileSys* file = nullptr;
    const StrBuf& path;
};
