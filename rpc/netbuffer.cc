#include "rpc/netbuffer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/msgs.h"
#include "support/zlibmsgs.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/settingstable.h"
#include "support/strutil.h"

namespace {

int NetLevel() { return DebugLevels::Level(DebugNet); }
int Tunable(int index) { return SettingsTable::Value(index); }

// Room a full flush of deflate needs to finish: zlib asks for more than six
// bytes, or it ends each call with a full buffer and starts another flush
// marker on the next. A little more covers the bits it still holds.
constexpr int kFlushRoom = 16;

// Without compression the send buffer may grow to this many times
// net.bufsize, so that a whole frame of a 64 KiB block and the small
// requests behind it leave in one write and reach the peer together.
constexpr long kGatherFactor = 4;

// A read into a message's memory asks for this much beyond the message: enough for the small
// messages that follow a block of file data (its close, the next open) and the next header,
// little next to the block, as these bytes are copied on into the receive buffer.
constexpr int kReadAhead = 4096;

// Below this many missing bytes a message is read through the receive buffer, which brings
// in many small messages with one call.
constexpr int kDirectMin = 16384;

// A buffer of exactly n usable bytes (its length is its capacity here).
void SizeBuffer(StrBuf& b, int n) {
    b.Clear();
    b.Alloc(n > 0 ? n : 1);
}

}  // namespace

NetBuffer::NetBuffer(NetTransport* wrapped) : transport(wrapped) {
    SizeBuffer(sendBuffer, Tunable(TuneNetBufsize));
    SizeBuffer(recvBuffer, Tunable(TuneNetRcvbufsize));
    io.sendBegin = io.sendEnd = SendStart();
    io.recvBegin = readCursor = RecvStart();
    io.recvEnd = RecvLimitEnd();
}

NetBuffer::~NetBuffer() {
    if (inflater) {
        inflateEnd(inflater);
        delete inflater;
    }
    if (deflater) {
        deflateEnd(deflater);
        delete deflater;
    }
    delete transport;
}

// --- forwarding to the wrapped transport ----------------------------------------

int NetBuffer::IsAlive() {
    int alive = transport ? transport->IsAlive() : 0;
    if (!alive) io.recvBegin = readCursor = RecvStart();
    return alive;
}

void NetBuffer::SetupSocket() { if (transport) transport->SetupSocket(); }
void NetBuffer::CheckHandshakePeek(Error* e) { if (transport) transport->CheckHandshakePeek(e); }
void NetBuffer::SetMaxWait(int ms) { if (transport) transport->SetMaxWait(ms); }
void NetBuffer::DoHandshake(Error* e) { if (transport) transport->DoHandshake(e); }
int NetBuffer::IsNetwork() { return transport ? transport->IsNetwork() : 0; }
int NetBuffer::IsStdio() { return transport ? transport->IsStdio() : 0; }
StrPtr* NetBuffer::GetAddress(int flags) { return transport ? transport->GetAddress(flags) : nullptr; }
StrPtr* NetBuffer::GetPeerAddress(int flags) { return transport ? transport->GetPeerAddress(flags) : nullptr; }
int NetBuffer::GetPortNum() { return transport ? transport->GetPortNum() : -1; }
int NetBuffer::IsSockIPv6() { return transport ? transport->IsSockIPv6() : 0; }
int NetBuffer::IsAccepted() { return transport ? transport->IsAccepted() : 0; }
void NetBuffer::Close() { if (transport) transport->Close(); }
void NetBuffer::SetKeepAlive(KeepAlive* k) { if (transport) transport->SetKeepAlive(k); }
int NetBuffer::GetSendBuffering() { return transport ? transport->GetSendBuffering() : 0; }
int NetBuffer::GetRecvBuffering() { return transport ? transport->GetRecvBuffering() : 0; }
void NetBuffer::Shutdown() { if (transport) transport->Shutdown(); }
void NetBuffer::GetEncryptionType(StrBuf& out) { if (transport) transport->GetEncryptionType(out); else out.Clear(); }
void NetBuffer::GetPeerFingerprint(StrBuf& out) { if (transport) transport->GetPeerFingerprint(out); else out.Clear(); }
NetSslCredentials* NetBuffer::GetPeerCredentials() { return transport ? transport->GetPeerCredentials() : nullptr; }
void NetBuffer::TrustServer() { if (transport) transport->TrustServer(); }
int NetBuffer::GetInfo(StrBuf& out) { return transport ? transport->GetInfo(out) : 0; }
int NetBuffer::GetFd() { return transport ? transport->GetFd() : -1; }

int NetBuffer::WantsRead() {
    if (Unread() > 0) return 1;
    return transport ? transport->WantsRead() : 0;
}

// --- buffer housekeeping ------------------------------------------------------

void NetBuffer::GrowSend(int size) {
    if (size <= sendBuffer.Length()) return;
    long begin = io.sendBegin - SendStart(), end = io.sendEnd - SendStart();
    sendBuffer.Alloc(size - sendBuffer.Length());
    io.sendBegin = SendStart() + begin;
    io.sendEnd = SendStart() + end;
}

void NetBuffer::GrowReceive(int size) {
    if (size <= recvBuffer.Length()) return;
    long cursor = readCursor - RecvStart(), begin = io.recvBegin - RecvStart();
    recvBuffer.Alloc(size - recvBuffer.Length());
    readCursor = RecvStart() + cursor;
    io.recvBegin = RecvStart() + begin;
    io.recvEnd = RecvLimitEnd();
}

void NetBuffer::SetBufferSizes(int recvSize, int sendSize) {
    GrowReceive(recvSize);
    GrowSend(sendSize);
}

void NetBuffer::MoveQueuedToStart() {
    int queued = Queued();
    std::memmove(SendStart(), io.sendBegin, size_t(queued));
    io.sendBegin = SendStart();
    io.sendEnd = SendStart() + queued;
}

// Unread bytes that reach the end of the buffer go back to its start, so that
// the next receive has room.
void NetBuffer::TidyReceive() {
    if (readCursor == RecvStart()) return;
    int unread = Unread();
    if (unread == 0) {
        readCursor = io.recvBegin = RecvStart();
    } else if (io.recvBegin == RecvLimitEnd()) {
        std::memmove(RecvStart(), readCursor, size_t(unread));
        readCursor = RecvStart();
        io.recvBegin = RecvStart() + unread;
    }
}

void NetBuffer::Compact() {
    io.recvEnd = RecvLimitEnd();
    if (readCursor != RecvStart()) {
        TidyReceive();
        return;
    }
    if (!Tunable(TuneNetAutotune)) return;
    if (RecvLimitEnd() - io.recvBegin > Tunable(TuneNetRcvbuflowmark)) return;
    long grown = std::min<long>(long(recvBuffer.Length()) + Tunable(TuneNetRcvbufsize), Tunable(TuneNetRcvbufmaxsize));
    if (grown <= recvBuffer.Length()) return;
    GrowReceive(int(grown));
    if (NetLevel() > 1) DebugLevels::Print("NetBuffer grow to %d\n", recvBuffer.Length());
}

void NetBuffer::DiscardInput() {
    readCursor = io.recvBegin = RecvStart();
    io.recvEnd = RecvLimitEnd();
}

int NetBuffer::Fill(Error* re, Error* se) {
    if (NetLevel() > 4) DebugLevels::Print("NetBuffer fill\n");
    Compact();
    if (io.RecvEmpty()) return 0;
    return transport->SendOrReceive(io, se, re);
}

// --- compression ------------------------------------------------------------------

void NetBuffer::SendCompression(Error* e) {
    if (deflater) return;
    if (NetLevel() > 3) DebugLevels::Print("NetBuffer send compressing\n");
    deflater = new z_stream{};
    if (deflateInit2(deflater, Tunable(TuneZlibCompressionLevel), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete deflater;
        deflater = nullptr;
        e->Set(MsgZlib::DeflateInit);
        return;
    }
    // Whatever net.bufsize says, a flush must be able to end.
    GrowSend(kFlushRoom);
}

void NetBuffer::RecvCompression(Error* e) {
    if (inflater) return;
    if (NetLevel() > 3) DebugLevels::Print("NetBuffer recv compressing\n");
    inflater = new z_stream{};
    if (inflateInit2(inflater, -15) != Z_OK) {
        delete inflater;
        inflater = nullptr;
        e->Set(MsgZlib::InflateInit);
    }
}

// Deflates the stream's pending input into the free space after the queued bytes.
bool NetBuffer::DeflateInto(int flush, Error* se) {
    char* out = SendStart() + (io.sendEnd - SendStart());
    deflater->next_out = reinterpret_cast<Bytef*>(out);
    deflater->avail_out = uInt(SendLimitEnd() - out);
    int rc = deflate(deflater, flush);
    io.sendEnd = reinterpret_cast<char*>(deflater->next_out);
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
        se->Set(MsgZlib::Deflate);
        return false;
    }
    return true;
}

// --- writing ------------------------------------------------------------------------

// Room for n bytes behind the queued ones, when the buffer grown at most to
// its gathering size holds them all.
bool NetBuffer::MakeRoom(int n) {
    long gather = std::min<long>(kGatherFactor * std::max(Tunable(TuneNetBufsize), 1), INT_MAX / 2);
    long need = long(Queued()) + n;
    if (need > std::max<long>(gather, sendBuffer.Length())) return false;
    if (SendLimitEnd() - io.sendEnd >= n) return true;
    if (need > sendBuffer.Length()) GrowSend(int(std::min(gather, need + need / 2)));
    if (SendLimitEnd() - io.sendEnd < n) MoveQueuedToStart();
    return true;
}

void NetBuffer::Write(const char* p, int n, Error* re, Error* se) {
    if (NetLevel() > 4) {
        DebugLevels::Print("NetBuffer snd %d: ", n);
        StrUtil::DumpBytes(StrPtr(p, n));
    }
    int limit = std::min(Tunable(TuneNetSendlimit), sendBuffer.Length());
    if (limit < 1) limit = 1;
    // A failed send error ends writing: the transport would only wait to receive.
    while (n > 0 && !se->Test()) {
        if (Queued() > 0) {
            // What fits goes behind the queued bytes and leaves with them.
            if (!deflater && MakeRoom(n)) {
                std::memcpy(SendStart() + (io.sendEnd - SendStart()), p, size_t(n));
                io.sendEnd += n;
                return;
            }
            if (Queued() >= limit) {
                Compact();
                if (!transport->SendOrReceive(io, se, re)) return;
                continue;
            }
            if (io.sendEnd == SendLimitEnd() && io.sendBegin != SendStart()) MoveQueuedToStart();
        } else if (n >= limit && !deflater) {
            // Big writes go out from the caller's memory.
            io.sendBegin = p;
            io.sendEnd = p + n;
            Compact();
            int moved = transport->SendOrReceive(io, se, re);
            int sent = int(io.sendBegin - p);
            io.sendBegin = io.sendEnd = SendStart();
            p += sent;
            n -= sent;
            if (!moved) return;
            continue;
        } else {
            io.sendBegin = io.sendEnd = SendStart();
        }
        int room = int(SendLimitEnd() - io.sendEnd);
        if (!deflater) {
            int c = std::min(room, n);
            std::memcpy(SendStart() + (io.sendEnd - SendStart()), p, size_t(c));
            io.sendEnd += c;
            p += c;
            n -= c;
            continue;
        }
        deflater->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
        deflater->avail_in = uInt(n);
        deflatePending = 1;
        if (!DeflateInto(Z_NO_FLUSH, se)) return;
        p = reinterpret_cast<const char*>(deflater->next_in);
        n = int(deflater->avail_in);
    }
}

void NetBuffer::Flush(Error* re, Error* se) {
    if (NetLevel() > 0) DebugLevels::Print("NetBuffer flush\n");
    while (!se->Test()) {
        if (!deflatePending) {
            if (Queued() == 0) return;
            if (io.sendEnd == SendLimitEnd() && io.sendBegin != SendStart()) MoveQueuedToStart();
        } else {
            if (Queued() == 0) io.sendBegin = io.sendEnd = SendStart();
            else if (io.sendEnd == SendLimitEnd() && io.sendBegin != SendStart()) MoveQueuedToStart();
            if (SendLimitEnd() - io.sendEnd >= kFlushRoom) {
                deflater->next_in = nullptr;
                deflater->avail_in = 0;
                if (!DeflateInto(Z_FULL_FLUSH, se)) return;
                deflatePending = deflater->avail_out == 0;
            }
            if (Queued() == 0 && !deflatePending) return;
        }
        TidyReceive();
        io.recvEnd = RecvLimitEnd();
        if (!transport->SendOrReceive(io, se, re)) return;
    }
}

// --- reading ------------------------------------------------------------------------

// A read of at least a buffer's size lands straight in the caller's memory.
int NetBuffer::ReadDirect(char* d, int n, Error* re, Error* se) {
    io.recvBegin = d;
    io.recvEnd = d + std::min(n, recvBuffer.Length());
    int moved = transport->SendOrReceive(io, se, re);
    int got = int(io.recvBegin - d);
    readCursor = io.recvBegin = RecvStart();
    io.recvEnd = RecvLimitEnd();
    return moved ? got : -1;
}

// Waits, sending what is queued meanwhile, until bytes have arrived in the
// emptied receive buffer; 0 when the transport gave up.
int NetBuffer::FillEmpty(Error* re, Error* se) {
    // A flush also receives: what it brought in is the input waited for.
    if (deflater) Flush(re, se);
    if (Unread() > 0) return 1;
    readCursor = io.recvBegin = RecvStart();
    // After a large message the next is likely large too: only its start comes through the
    // buffer, the rest goes straight into the message.
    io.recvEnd = expectLarge ? RecvStart() + std::min(kReadAhead, recvBuffer.Length()) : RecvLimitEnd();
    int moved = 1;
    while (moved && io.recvBegin == RecvStart()) moved = transport->SendOrReceive(io, se, re);
    io.recvEnd = RecvLimitEnd();
    return moved;
}

// Inflates unread input into d..d+n; 1 to go on, 0 for a failure or for a
// stream that ended before all the bytes asked for arrived.
int NetBuffer::ReadInflated(char*& d, int& n, Error* re) {
    inflater->next_in = reinterpret_cast<Bytef*>(readCursor);
    inflater->avail_in = uInt(Unread());
    inflater->next_out = reinterpret_cast<Bytef*>(d);
    inflater->avail_out = uInt(n);
    int rc = inflate(inflater, Z_NO_FLUSH);
    readCursor = reinterpret_cast<char*>(inflater->next_in);
    d = reinterpret_cast<char*>(inflater->next_out);
    n = int(inflater->avail_out);
    if (rc == Z_STREAM_END) return n == 0;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
        re->Set(MsgZlib::Inflate);
        return 0;
    }
    return 1;
}

// One receive of up to need + kReadAhead bytes into the free memory at the end of `to`, whose
// length grows by what arrived up to `need`; what came beyond it starts the emptied receive
// buffer. The bytes moved, or -1 when the transport gave up.
int NetBuffer::ReadAhead(StrBuf& to, int need, Error* re, Error* se) {
    int ahead = std::min({kReadAhead, recvBuffer.Length(), INT_MAX - need});
    int start = to.Length();
    char* d = to.Alloc(need + ahead);
    if (!d) return -1;
    io.recvBegin = d;
    io.recvEnd = d + need + ahead;
    int moved = transport->SendOrReceive(io, se, re);
    int got = int(io.recvBegin - d);
    int beyond = std::max(got - need, 0);
    std::memcpy(RecvStart(), d + need, size_t(beyond));
    readCursor = RecvStart();
    io.recvBegin = RecvStart() + beyond;
    io.recvEnd = RecvLimitEnd();
    to.SetLength(start + std::min(got, need));
    return moved ? got : -1;
}

int NetBuffer::ReadAppend(StrBuf& to, int length, Error* re, Error* se) {
    int start = to.Length();
    int have = std::min(Unread(), length);
    // A message's own missing bytes are read whole, never in short fills.
    expectLarge = false;
    if (inflater || deflater || length - have < kDirectMin) {
        char* into = to.Alloc(length);
        if (into && Read(into, length, re, se) == length) {
            expectLarge = !inflater && !deflater && length >= kDirectMin;
            return length;
        }
        to.SetLength(start);
        return 0;
    }
    to.Append(readCursor, have);
    readCursor += have;
    while (to.Length() - start < length) {
        if (ReadAhead(to, length - (to.Length() - start), re, se) < 0) {
            to.SetLength(start);
            return 0;
        }
    }
    expectLarge = true;
    if (NetLevel() > 4) {
        DebugLevels::Print("NetBuffer rcv %d: ", length);
        StrUtil::DumpBytes(StrPtr(to.Text() + start, length));
    }
    return length;
}

int NetBuffer::Read(char* buffer, int length, Error* re, Error* se) {
    char* d = buffer;
    int n = length;
    while (n > 0) {
        if (inflater) {
            // Inflate may owe output for input it has already taken (the
            // rest of a long match): ask it before waiting for more input.
            if (!ReadInflated(d, n, re)) return 0;
            if (n > 0 && Unread() == 0 && !FillEmpty(re, se)) return 0;
            continue;
        }
        if (Unread() > 0) {
            int c = std::min(Unread(), n);
            std::memcpy(d, readCursor, size_t(c));
            readCursor += c;
            d += c;
            n -= c;
            continue;
        }
        if (n >= recvBuffer.Length()) {
            if (deflater) {
                Flush(re, se);
                if (Unread() > 0) continue;
            }
            int got = ReadDirect(d, n, re, se);
            if (got < 0) return 0;
            d += got;
            n -= got;
            continue;
        }
        if (!FillEmpty(re, se)) return 0;
    }
    if (NetLevel() > 4) {
        DebugLevels::Print("NetBuffer rcv %d: ", length);
        StrUtil::DumpBytes(StrPtr(buffer, length));
    }
    return length;
}
