#include "client/clientvarhandle.h"

#include <cstring>

#include "client/client.h"
#include "client/clientmsgs.h"
#include "support/error.h"

namespace {

// A count, size or offset as the server must send it: decimal digits alone, no sign, and a
// value that fits in 63 bits. Anything else is no number at all.
bool ServerCount(const StrPtr* text, int64_t* out)
{
    if (!text || text->IsEmpty() || text->Length() > 18)
        return false;
    int64_t v = 0;
    for (int i = 0; i < text->Length(); ++i) {
        char c = text->Text()[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// What the variables being assembled on this connection hold already.
uint64_t OpenBytes(Client* c)
{
    uint64_t sum = 0;
    for (int i = 0; i < HandleTable::kMaxEntries; ++i)
        if (auto* h = dynamic_cast<ClientVarHandle*>(c->Handles().Holder(i)))
            sum += uint64_t(h->size);
    return sum;
}

// A new handle sized as announced; a size its buffer cannot hold, one past what the connection
// may hold, or one the memory cannot hold fails it at once.
ClientVarHandle* NewHandle(Client* c, Error* e)
{
    auto* h = new ClientVarHandle;
    int64_t size = 0;
    if (!ServerCount(c->GetVar("count"), &h->expected) || !ServerCount(c->GetVar("size"), &size) ||
        uint64_t(size) > ClientVarHandle::kMaxSize) {
        e->AddMessage(MsgClient::OutOfBounds);
        h->failed = 1;
        return h;
    }
    if (OpenBytes(c) + uint64_t(size) > ClientVarHandle::kMaxOpenBytes) {
        e->Set(MsgClient::VariablesTooLarge) << long(ClientVarHandle::kMaxOpenBytes);
        h->failed = 1;
        return h;
    }
    if (!h->buffer.TryAlloc(int(size))) {
        e->Set(MsgClient::NoMemoryForVar) << long(size);
        h->failed = 1;
        return h;
    }
    h->size = size;
    return h;
}

bool PieceFits(Client* c, const ClientVarHandle& h, int64_t length, int64_t* offset)
{
    int64_t sequence = 0;
    if (!ServerCount(c->GetVar("offset"), offset) || !ServerCount(c->GetVar("sequence"), &sequence))
        return false;
    if (h.expected < (h.received > sequence ? h.received : sequence))
        return false;
    return length <= h.size && *offset <= h.size - length;
}

// The variable's handle: the one installed under the name, or a new one. Null when nothing
// is to be written: the name holds a variable that failed before (nothing more to say), or the
// reason is in e.
ClientVarHandle* FindOrInstall(Client* c, const StrPtr& name, Error* e)
{
    Error missing;
    if (LastChance* held = c->Handles().Get(name, &missing)) {
        // The name may hold another kind of object; only a variable takes pieces.
        auto* h = dynamic_cast<ClientVarHandle*>(held);
        if (!h)
            e->AddMessage(MsgClient::OutOfBounds);
        return h && !h->failed ? h : nullptr;
    }
    ClientVarHandle* h = NewHandle(c, e);
    if (!c->Handles().Install(name, h, e)) {
        // A full table refused it and left a fatal error, which ends the command.
        delete h;
        return nullptr;
    }
    return h->failed ? nullptr : h;
}

} // namespace

void ClientVarHandle::WritePartial(Rpc* rpc, Error* e)
{
    Client* c = static_cast<Client*>(rpc);
    c->ClearTransDicts();
    static const char* const required[] = { "handle", "data", "offset", "size", "sequence", "count" };
    for (const char* name : required)
        if (!c->GetRequiredVar(name, e))
            return;
    StrBuf name(*c->GetVar("handle"));
    ClientVarHandle* h = FindOrInstall(c, name, e);
    StrPtr* data = c->GetVar("data");
    int64_t offset = 0;
    if (h && PieceFits(c, *h, data->Length(), &offset)) {
        std::memcpy(h->buffer.Value() + offset, data->Text(), size_t(data->Length()));
        ++h->received;
        h->receivedBytes += data->Length();
        return;
    }
    if (h) {
        h->failed = 1;
        e->AddMessage(MsgClient::OutOfBounds);
    }
    c->HandlerError(e);
}
