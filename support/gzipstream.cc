// The gzip member format over zlib's raw deflate: header and trailer go out through a pending
// window so that a small output window never forces a copy of the data.
#include "support/gzipstream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/settingstable.h"

// Writes and reads gzip members as a resumable state machine between two caller-supplied windows,
// in to inEnd and out to outEnd. Deflate and Inflate each advance as far as the windows allow and
// return 1 to be called again, or 0 at an end or on an error. The state, the pending range, the
// bytes gathered in scratch and the running crc and memberLength carry over between calls, so a
// header, field or trailer may be split anywhere. One object's state runs through either the
// deflate or the inflate states.
const MessageId MsgGzip::DeflateFailed = {0x40210410, "Deflate failed!"};
const MessageId MsgGzip::DeflateEndFailed = {0x40210411, "DeflateEnd failed!"};
const MessageId MsgGzip::DeflateInitFailed = {0x40210412, "DeflateInit failed!"};
const MessageId MsgGzip::InflateFailed = {0x40210413, "Inflate failed!"};
const MessageId MsgGzip::InflateInitFailed = {0x40210414, "InflateInit failed!"};
const MessageId MsgGzip::BadMagic = {0x40210415, "Gzip magic header wrong!"};
const MessageId MsgGzip::TrailerMismatch = {0x40210416, "Gzip trailer check failed!"};
const MessageId MsgGzip::UnexpectedEof = {0x30000000, "Unexpected end of file"};

namespace {

constexpr int kFlagHeaderCrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 0x10;

// The first three bytes are those CheckHeader demands; the fourth holds the flags, and zero there
// means that no optional field follows.
const unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

voidpf Allocate(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void Release(voidpf, voidpf p) { std::free(p); }

// Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
void PutLe32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLe32(const unsigned char* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace

GzipStream::GzipStream() : zs(new z_stream), state(Fresh) {
    // zlib reads next_in, avail_in and opaque during initialisation, so they must not hold
    // garbage.
    std::memset(zs, 0, sizeof *zs);
    zs->zalloc = Allocate;
    zs->zfree = Release;
}

// The ready flags record which zlib state is still allocated, so a stream dropped halfway is freed
// and one already ended is not ended twice.
GzipStream::~GzipStream() {
    if (inflateReady) inflateEnd(zs);
    if (deflateReady) deflateEnd(zs);
    delete zs;
}

// Moves pending header or trailer bytes out; false while the output window is full.
bool GzipStream::CopyPending() {
    while (pending < pendingEnd) {
        if (out >= outEnd) return false;
        // With 4 bytes of room, 4 of the 10 header bytes go out and pending stays at the fifth for
        // the next call.
        long n = std::min<long>(pendingEnd - pending, outEnd - out);
        std::memcpy(out, pending, size_t(n));
        out += n;
        pending += n;
    }
    return true;
}

// --- Writing ---------------------------------------------------------------------------

void GzipStream::DeflateStep(int flush, Error* e) {
    zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs->avail_in = uInt(in ? inEnd - in : 0);
    zs->next_out = reinterpret_cast<Bytef*>(out);
    zs->avail_out = uInt(outEnd - out);
    int r = deflate(zs, flush);
    const char* consumed = reinterpret_cast<const char*>(zs->next_in);
    // At the finish in may be null, and crc32 given a null buffer returns its starting value,
    // which would wipe out the checksum gathered so far.
    if (in) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(in), uInt(consumed - in));
        memberLength += uint32_t(consumed - in);
        in = consumed;
    }
    out = reinterpret_cast<char*>(zs->next_out);
    // Z_BUF_ERROR only means that no progress was possible with these windows; it is not a
    // failure.
    if (flush == Z_NO_FLUSH) {
        if (r != Z_OK && r != Z_BUF_ERROR) e->Set(MsgGzip::DeflateFailed);
        return;
    }
    // The state stays DeflateFinish, so the next call with fresh output room carries on flushing.
    if (r == Z_OK || r == Z_BUF_ERROR) return;  // more output to come
    if (r != Z_STREAM_END) {
        e->Set(MsgGzip::DeflateFailed);
        return;
    }
    // Cleared before deflateEnd, so that the destructor does not end the stream again even when
    // this call fails.
    deflateReady = false;
    if (deflateEnd(zs) != Z_OK) {
        e->Set(MsgGzip::DeflateEndFailed);
        return;
    }
    state = DeflateTrailer;
}

// The caller drains out and refills in between calls, and sets in to null to announce the end of
// the data. Pending bytes go first, because compressed data must not overtake the header.
int GzipStream::Deflate(Error* e) {
    if (!CopyPending()) return 1;
    switch (state) {
    case Fresh: {
        crc = crc32(0, nullptr, 0);
        int level = SettingsTable::Value(TuneZlibCompressionLevel);
        // Negative window bits ask for raw deflate with no zlib wrapper, since the gzip header and
        // trailer are written here.
        if (deflateInit2_(zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, "1.2.11", int(sizeof *zs)) != Z_OK) {
            e->Set(MsgGzip::DeflateInitFailed);
            return 0;
        }
        deflateReady = true;
        pending = kHeader;
        pendingEnd = kHeader + sizeof kHeader;
        state = DeflateBody;
        return 1;
    }
    case DeflateBody:
        // A window that is empty but not null just returns 1; only a null in starts the finish.
        if (in) {
            if (in < inEnd && out < outEnd) DeflateStep(Z_NO_FLUSH, e);
            return e->Test() ? 0 : 1;
        }
        state = DeflateFinish;
        [[fallthrough]];
    case DeflateFinish:
        if (out >= outEnd) return 1;
        DeflateStep(Z_FINISH, e);
        return e->Test() ? 0 : 1;
    case DeflateTrailer:
        PutLe32(scratch, uint32_t(crc));
        PutLe32(scratch + 4, memberLength);
        pending = scratch;
        pendingEnd = scratch + 8;
        state = DeflateDone;
        // With 3 bytes of room this returns 1; the next call's CopyPending sends the other 5 and
        // DeflateDone then answers 0.
        return CopyPending() ? 0 : 1;
    default: return 0;
    }
}

// --- Reading ---------------------------------------------------------------------------

// Gathers `want` bytes of the input into scratch; false while more input is needed.
bool GzipStream::Collect(int want) {
    while (have < want && in < inEnd) scratch[have++] = static_cast<unsigned char>(*in++);
    // The count stays in have: if 6 of 10 header bytes arrive now, the next call adds the other 4.
    if (have < want) {
        starved = true;
        return false;
    }
    // Resets the count for the next field; the bytes stay in scratch for the caller to read at
    // once.
    have = 0;
    return true;
}

bool GzipStream::SkipThroughNul() {
    const char* nul = static_cast<const char*>(std::memchr(in, 0, size_t(inEnd - in)));
    in = nul ? nul + 1 : inEnd;
    if (!nul) starved = true;
    return nul != nullptr;
}

// Padding runs to the end of the input: a byte other than zero in it is no gzip member.
void GzipStream::SkipPadding(Error* e) {
    while (in < inEnd && *in == 0) ++in;
    if (in < inEnd) e->Set(MsgGzip::BadMagic);
}

// Later members reuse the inflate state through inflateReset, and checksum and length start over
// because each trailer covers its own member only.
void GzipStream::StartMember(Error* e) {
    crc = crc32(0, nullptr, 0);
    memberLength = 0;
    int r = inflateReady ? inflateReset(zs) : inflateInit2_(zs, -15, "1.2.11", int(sizeof *zs));
    if (r != Z_OK) {
        e->Set(MsgGzip::InflateInitFailed);
        return;
    }
    inflateReady = true;
    state = InHeader;
}

void GzipStream::CheckHeader(Error* e) {
    if (scratch[0] != 0x1f || scratch[1] != 0x8b || scratch[2] != 8) {
        e->Set(MsgGzip::BadMagic);
        return;
    }
    flags = scratch[3];
    state = InExtraLength;
    NextHeaderField();
}

// Steps past the optional header fields the flags do not announce.
void GzipStream::NextHeaderField() {
    // The order of these tests is the order of the fields in the header, and each falls through to
    // the next. Flags of 0 run straight to InBody; flags of 8 stop at InName.
    if (state == InExtraLength && !(flags & kFlagExtra)) state = InName;
    if (state == InName && !(flags & kFlagName)) state = InComment;
    if (state == InComment && !(flags & kFlagComment)) state = InHeaderCrc;
    if (state == InHeaderCrc && !(flags & kFlagHeaderCrc)) state = InBody;
}

void GzipStream::InflateStep(Error* e) {
    zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs->avail_in = uInt(inEnd - in);
    zs->next_out = reinterpret_cast<Bytef*>(out);
    zs->avail_out = uInt(outEnd - out);
    int r = inflate(zs, Z_NO_FLUSH);
    char* produced = reinterpret_cast<char*>(zs->next_out);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(out), uInt(produced - out));
    memberLength += uint32_t(produced - out);
    // Without progress and with no input left, Z_BUF_ERROR means more input is needed, which
    // starved tells the caller.
    bool moved = produced != out || reinterpret_cast<const char*>(zs->next_in) != in;
    out = produced;
    in = reinterpret_cast<const char*>(zs->next_in);
    if (r == Z_STREAM_END) state = InTrailer;
    else if (r == Z_BUF_ERROR && !moved && in == inEnd) starved = true;
    else if (r != Z_OK && r != Z_BUF_ERROR) e->Set(MsgGzip::InflateFailed);
}

// A member whose data does not match its trailer is corrupt, however well it inflated.
void GzipStream::CheckTrailer(Error* e) {
    // Both lengths wrap at 32 bits, so members over 4 GiB still compare equal.
    if (GetLe32(scratch) != uint32_t(crc) || GetLe32(scratch + 4) != memberLength) e->Set(MsgGzip::TrailerMismatch);
    state = InMemberEnd;
}

// On a return of 1, starved separates a need for input from a full output window.
int GzipStream::Inflate(Error* e) {
    starved = false;
    for (;;) {
        switch (state) {
        case Fresh:
            StartMember(e);
            break;
        case InMemberEnd:
            // Input may end cleanly only between members. Empty input in Fresh moves on to
            // InHeader and returns 1, starved.
            if (in >= inEnd) return 0;
            // Zero bytes after a member are padding (tape blocks, preallocated files), as gzip
            // itself reads them; anything else must be the next member.
            if (*in == 0) state = InPadding;
            else StartMember(e);
            break;
        case InPadding:
            SkipPadding(e);
            return 0;
        case InHeader:
            if (!Collect(10)) return 1;
            CheckHeader(e);
            break;
        case InExtraLength:
            if (!Collect(2)) return 1;
            // Low byte first: bytes 02 01 give 258 bytes to skip.
            skip = scratch[0] | scratch[1] << 8;
            state = InExtra;
            break;
        case InExtra: {
            // The extra field may span several windows; skip keeps what is left of it.
            long n = std::min<long>(skip, inEnd - in);
            in += n;
            skip -= int(n);
            if (skip) {
                starved = true;
                return 1;
            }
            state = InName;
            NextHeaderField();
            break;
        }
        case InName:
        case InComment:
            if (!SkipThroughNul()) return 1;
            state = state == InName ? InComment : InHeaderCrc;
            NextHeaderField();
            break;
        case InHeaderCrc:
            if (!Collect(2)) return 1;
            state = InBody;
            break;
        case InBody:
            if (out >= outEnd) return 1;
            InflateStep(e);
            if (e->Test()) return 0;
            // Hands back after each inflate step so the caller can drain; once the stream has
            // ended, the loop goes on to the trailer in the same call.
            if (state == InBody) return 1;
            break;
        case InTrailer:
            if (!Collect(8)) return 1;
            CheckTrailer(e);
            break;
        default: return 0;
        }
        if (e->Test()) return 0;
    }
}
