#include "support/ticketfile.h"

#include <cstring>
#include <memory>

#include "support/filesys.h"
#include "support/vararray.h"

const MessageId MsgTicket::Unusable = {MakeMessageCode(E_FAILED, 1, 1, 1, 1001),
                                       "Can't update ticket file '%file%': no usable file path."};
const MessageId MsgTicket::LineBreak = {MakeMessageCode(E_FAILED, 0, 1, 1, 1002),
                                        "Ticket file entries cannot hold line breaks."};
const MessageId MsgTicket::TooLong = {MakeMessageCode(E_FAILED, 1, 1, 1, 1003),
                                      "Ticket file entries cannot be longer than %max% bytes."};

namespace {

// Text files that may carry CR LF line ends; LF is written.
constexpr int kTicketFileType = 0x4001;

// The line is not terminated where it ends: only its own bytes are compared.
bool StartsWithMarker(const char* text, const char* end)
{
    for (const char* marker : TicketTrustMarkers) {
        size_t length = std::strlen(marker);
        if (size_t(end - text) >= length && std::memcmp(text, marker, length) == 0)
            return true;
    }
    return false;
}

bool HoldsLineBreak(const StrPtr& s)
{
    return std::memchr(s.Text(), '\n', size_t(s.Length())) || std::memchr(s.Text(), '\r', size_t(s.Length()));
}

} // namespace

TicketFile::TicketFile(const StrBuf& p) : path(p) {}

TicketFile::~TicketFile()
{
    for (int i = 0; i < EntryCount(); ++i)
        delete At(i);
    delete entries;
    delete file;
}

TicketEntry* TicketFile::At(int i) const
{
    return static_cast<TicketEntry*>(entries->Get(i));
}

int TicketFile::EntryCount() const
{
    return entries ? entries->Count() : 0;
}

bool TicketFile::Init()
{
    if (file || path.IsEmpty())
        return true;
    std::unique_ptr<FileSys> f(FileSys::Create(kTicketFileType));
    f->Set(path);
    if (f->Stat() & FileStatDirectory)
        return true;
    entries = new VarArray;
    file = f.release();
    return false;
}

void TicketFile::NormalisePort(const StrPtr& port, StrBuf& out)
{
    out.Clear();
    if (!std::memchr(port.Text(), ':', size_t(port.Length())))
        out.Append("localhost:");
    out.Append(&port);
}

bool TicketFile::ParseLine(const StrPtr& line, TicketEntry& entry)
{
    const char* text = line.Text();
    const char* end = text + line.Length();
    const char* eq = static_cast<const char*>(std::memchr(text, '=', size_t(line.Length())));
    if (!eq)
        return false;
    const char* rest = eq + 1;
    const char* colon;
    if (StartsWithMarker(rest, end))
        colon = static_cast<const char*>(std::memchr(rest, ':', size_t(end - rest)));
    else
        colon = static_cast<const char*>(::memrchr(rest, ':', size_t(end - rest)));
    if (!colon)
        return false;
    entry.port.Set(text, int(eq - text));
    entry.user.Set(rest, int(colon - rest));
    entry.ticket.Set(colon + 1, int(end - colon - 1));
    entry.deleted = 0;
    return true;
}

void TicketFile::Load(Error* e)
{
    if (!(file->Stat() & FileStatExists))
        return;
    file->Open(FileOpenRead, e);
    if (e->Test())
        return;
    StrBuf line, rest;
    TicketEntry parsed;
    for (int got = file->ReadLine(&line, e); got != 0 && !e->Test(); got = file->ReadLine(&line, e)) {
        // -1 is a line without its line end: the last line of the file (nothing follows),
        // or a line cut at the reader's buffer. A cut line is dropped whole, with the rest
        // of it: its tail would otherwise read as a line of its own.
        if (got < 0) {
            int next = file->ReadLine(&rest, e);
            if (e->Test())
                break;
            if (next != 0) {
                while (next < 0 && !e->Test())
                    next = file->ReadLine(&rest, e);
                continue;
            }
        }
        if (ParseLine(line, parsed))
            entries->Put(new TicketEntry(parsed));
    }
    Error closeError;
    file->Close(&closeError);
}

bool TicketFile::LoadForQuery()
{
    if (Init())
        return false;
    Error e;
    Load(&e);
    return !e.Test();
}

TicketEntry* TicketFile::Match(const StrPtr& port, const StrPtr& user) const
{
    StrBuf normal;
    NormalisePort(port, normal);
    bool anyUser = user == StrPtr(TicketAnyUser);
    for (int i = 0; i < EntryCount(); ++i) {
        TicketEntry* t = At(i);
        if (t->deleted || StrPtr::CompareNoCase(t->port.Text(), normal.Text()) != 0)
            continue;
        if (anyUser || t->user == StrPtr(TicketAnyUser) ||
            StrPtr::CompareByMode(t->user.Text(), user.Text()) == 0)
            return t;
    }
    return nullptr;
}

const char* TicketFile::Find(const StrPtr& port, const StrPtr& user)
{
    if (!LoadForQuery())
        return nullptr;
    TicketEntry* t = Match(port, user);
    return t ? t->ticket.Text() : nullptr;
}

void TicketFile::Update(const StrPtr& port, const StrPtr& user, const StrPtr& ticket, int remove, Error* e)
{
    // A line break would split the entry and leave a forged line behind it.
    if (HoldsLineBreak(port) || HoldsLineBreak(user) || HoldsLineBreak(ticket)) {
        e->Set(MsgTicket::LineBreak);
        return;
    }
    // A line longer than the reader's buffer would be dropped when next read.
    StrBuf normal;
    NormalisePort(port, normal);
    if (int64_t(normal.Length()) + user.Length() + ticket.Length() + 2 > FileSys::BufferSize()) {
        e->Set(MsgTicket::TooLong) << FileSys::BufferSize();
        return;
    }
    // Doing nothing here would let a login report success with no ticket stored.
    if (Init()) {
        e->Set(MsgTicket::Unusable) << path;
        return;
    }
    std::unique_ptr<FileSys> lock(file->CreateLockFile(e));
    if (!lock)
        return;
    Load(e);
    if (e->Test())
        return;
    TicketEntry* t = Match(port, user);
    if (remove) {
        if (t)
            t->deleted = 1;
    } else if (t) {
        t->user.Set(&user);
        t->ticket.Set(&ticket);
    } else {
        t = new TicketEntry;
        NormalisePort(port, t->port);
        t->user.Set(&user);
        t->ticket.Set(&ticket);
        entries->Put(t);
    }
    Save(e);
}

// The new text goes to a temporary file beside the old one, which is replaced only
// once the whole text is down. The temporary file is created 0600 and closed 0400,
// so the tickets are never readable by anyone but the owner.
void TicketFile::Save(Error* e)
{
    std::unique_ptr<FileSys> temp(FileSys::Create(kTicketFileType));
    temp->SetTempNextTo(path);
    temp->SetPerm(PermOwnerReadOnly);
    temp->DeleteOnClose();
    temp->Open(FileOpenWrite, e);
    for (int i = 0; i < EntryCount() && !e->Test(); ++i) {
        TicketEntry* t = At(i);
        if (t->deleted)
            continue;
        StrBuf line;
        line << t->port << "=" << t->user << ":" << t->ticket << "\n";
        temp->Write(&line, e);
    }
    if (e->Test()) {
        Error closeError;
        temp->Close(&closeError);
        return;
    }
    temp->KeepOnClose();
    temp->Close(e);
    if (!e->Test())
        temp->Rename(file, e);
    if (e->Test()) {
        temp->Unlink(nullptr);
        return;
    }
    file->Chmod(PermOwnerReadOnly, e);
}

void TicketFile::ListAll(StrBuf& out)
{
    if (!LoadForQuery())
        return;
    for (int i = 0; i < EntryCount(); ++i) {
        TicketEntry* t = At(i);
        out << t->port << " (" << t->user << ") " << t->ticket << "\n";
    }
}

void TicketFile::ListForUser(const StrPtr& user, StrBuf& out)
{
    if (!LoadForQuery())
        return;
    for (int i = 0; i < EntryCount(); ++i) {
        TicketEntry* t = At(i);
        if (t->user == user)
            out << t->port << " " << t->ticket << "\n";
    }
}
