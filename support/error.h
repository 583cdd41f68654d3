// Error carries failures through the system as values: up to 20 catalogue
// messages with the named arguments that fill them, and the highest severity
// seen. An Error belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class StrDict;
struct ErrorRecord;

// A catalogue record. Code bits, from the least significant: sub-code (10),
// subsystem (6), generic (8), argument count (4), severity (4).
struct MessageId {
    unsigned code;
    const char* format;

    int SubCode() const { return int(code & 0x3ff); }
    int Subsystem() const { return int((code >> 10) & 0x3f); }
    int UniqueCode() const { return int(code & 0xffff); }
    int Generic() const { return int((code >> 16) & 0xff); }
    int ArgCount() const { return int((code >> 24) & 0xf); }
    int Severity() const { return int((code >> 28) & 0xf); }
};

// Builds a code from its fields, for catalogues.
constexpr unsigned MakeMessageCode(int severity, int args, int generic, int subsystem, int sub) {
    return (unsigned(severity) << 28) | (unsigned(args) << 24) | (unsigned(generic) << 16) |
           (unsigned(subsystem) << 10) | unsigned(sub);
}

enum ErrorSeverity { E_EMPTY = 0, E_INFO = 1, E_WARN = 2, E_FAILED = 3, E_FATAL = 4 };

// Flags of Format/FormatText.
enum ErrorFormatFlags { EF_INDENT = 1, EF_NEWLINE = 2, EF_PLAIN = 4, EF_CODE = 8 };

// Operating-system messages.
struct MsgOs {
    static const MessageId Sys;   // "%operation%: %arg%: %errmsg%"
    static const MessageId Sys2;  // "%operation2%: %arg2%: %errmsg2%"
};

class Error {
public:
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error& other) { CopyFrom(other); return *this; }
    virtual ~Error();

    virtual void Clear() { severity = E_EMPTY; }
    virtual bool Test() const { return severity > E_INFO; }
    // The dictionary form: "code<i>" and "fmt<i>" per message (literal
    // markers stripped unless `raw`), then the error's own variables.
    virtual void WriteToDict(StrDict* dict, int raw) const;

    int GetSeverity() const { return severity; }
    int GetGeneric() const { return generic; }
    const char* FmtSeverity() const { return SeverityName(severity); }
    static const char* SeverityName(int severity);

    Error& AddMessage(const MessageId& id);
    Error& AddMessage(const MessageId& id, StrDict* vars);
    Error& Set(const MessageId& id) { return AddMessage(id); }

    Error& AddArg(const StrPtr& value);
    Error& AddArg(const char* value);
    Error& AddArg(int value) { return AddSigned(value); }
    Error& AddArg(unsigned value) { return AddUnsigned(value); }
    Error& AddArg(long value) { return AddSigned(value); }
    Error& AddArg(unsigned long value) { return AddUnsigned(value); }
    Error& AddArg(long long value) { return AddSigned(value); }
    Error& AddArg(unsigned long long value) { return AddUnsigned(value); }
    Error& operator<<(const StrPtr& v) { return AddArg(v); }
    Error& operator<<(const char* v) { return AddArg(v); }
    Error& operator<<(int v) { return AddArg(v); }
    Error& operator<<(long v) { return AddArg(v); }
    Error& operator<<(unsigned v) { return AddArg(v); }

    void Format(StrBuf* out, int flags = 0) const { FormatText(-1, out, flags); }
    void FormatText(int index, StrBuf* out, int flags) const;

    const MessageId* GetId(int i) const;
    int GetIdCount() const;
    bool HasId(const MessageId& id) const;
    const MessageId* FindMapped(const MessageId table[][2]) const;
    StrDict* GetDict() const;
    void LimitIds();

    void CopyFrom(const Error& other);
    void Rebuild();
    void Merge(const Error& other, bool dedupe);
    void Dump(const char* label) const;

    // The wire forms (binary form 2, decimal-text form 1) and the
    // dictionary form. Readers never fail: what is missing reads as empty.
    // After ReadWireV2 and ReadFromDict the formats point into the input,
    // which must outlive the error unless it is copied or rebuilt.
    void WriteWireV2(StrBuf* out) const;
    void ReadWireV2(const StrPtr& in);
    void WriteWireV1(StrBuf* out) const;
    void ReadWireV1(const StrPtr& in);
    void ReadFromDict(StrDict* dict);

    void AddOsError(const char* operation, const char* arg);
    void AddOsError2(const char* operation, const char* arg);
    void AddNetOsError(const char* operation, const char* arg) { AddOsError(operation, arg); }

    static void ErrnoText(StrBuf* out);
    static void ErrnoText(StrBuf* out, int err);
    static int ErrnoIsSet();
    static int GetErrno();
    static void SetErrno(int err);

protected:
    // Room for the marshalling forms, which rebuild an error from the wire.
    ErrorRecord* Record();

    int severity = E_EMPTY;
    int generic = 0;
    ErrorRecord* record = nullptr;

private:
    void FillNextArg(const StrPtr& value);
    Error& AddSigned(int64_t value);
    Error& AddUnsigned(uint64_t value);
    void StoreMessage(const MessageId& id);
    void OwnFormats(ErrorRecord* r, const ErrorRecord* from) const;
    ErrorRecord* ResetForRead(int formatMode);
};
