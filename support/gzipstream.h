// GzipStream: one gzip member (or, when reading, a series of them) between two byte windows
// that the caller moves: a fixed header, raw deflate through zlib, and the CRC-32 and length
// trailer, which reading checks. One object serves one direction; one thread at a time.
#pragma once

#include <cstdint>

#include "support/error.h"

struct z_stream_s;

struct MsgGzip {
    static const MessageId DeflateFailed;     // "Deflate failed!"
    static const MessageId DeflateEndFailed;  // "DeflateEnd failed!"
    static const MessageId DeflateInitFailed; // "DeflateInit failed!"
    static const MessageId InflateFailed;     // "Inflate failed!"
    static const MessageId InflateInitFailed; // "InflateInit failed!"
    static const MessageId BadMagic;          // "Gzip magic header wrong!"
    static const MessageId TrailerMismatch;   // "Gzip trailer check failed!"
    static const MessageId UnexpectedEof;     // "Unexpected end of file"
};

class GzipStream {
public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Both return 1 while there is more to do (more input or more output room wanted) and 0
    // when finished or failed. Deflate finishes the member once `in` is null. Inflate returns
    // 0 between members when its input is used up; more input then starts the next member.
    int Deflate(Error* e);
    int Inflate(Error* e);

    // True after a call that stopped only because the input window was empty.
    bool Starved() const { return starved; }
    // True when the input so far ended after a complete member (and any zero padding).
    bool AtMemberEnd() const { return state == InMemberEnd || state == InPadding; }

    const char* in = nullptr;
    const char* inEnd = nullptr;
    char* out = nullptr;
    char* outEnd = nullptr;

private:
    enum State {
        Fresh, DeflateBody, DeflateFinish, DeflateTrailer, DeflateDone,
        InStart, InHeader, InExtraLength, InExtra, InName, InComment, InHeaderCrc, InBody, InTrailer,
        InMemberEnd, InPadding,
    };

    bool CopyPending();
    bool Collect(int want);
    bool SkipThroughNul();
    void SkipPadding(Error* e);
    void StartMember(Error* e);
    void NextHeaderField();
    void CheckHeader(Error* e);
    void CheckTrailer(Error* e);
    void InflateStep(Error* e);
    void DeflateStep(int flush, Error* e);

    z_stream_s* zs;
    bool inflateReady = false;
    bool deflateReady = false;
    bool starved = false;
    int state;
    unsigned long crc = 0;
    uint32_t memberLength = 0;  // bytes produced by the current member, modulo 2^32
    int flags = 0;
    int skip = 0;                // bytes of an extra field still to pass
    unsigned char scratch[10];
    int have = 0;                // bytes collected in scratch
    const unsigned char* pending = nullptr;
    const unsigned char* pendingEnd = nullptr;
};
