// TransDict: a dictionary in front of another whose texts are in a different character set;
// names and values are translated on the way in and out, and the caller-side values are kept
// here. TransDictQues translates values one way with "?" for what cannot be mapped. Both
// belong to one thread at a time; the target and the caller's converter outlive them.
#pragma once

#include "support/strbuf.h"
#include "support/strdict.h"

class CharSetCvt;
class Error;

class TransDict : public StrBufDict {
public:
    // toCaller converts the target's texts to the caller's set; its reverse is made here.
    TransDict(StrDict* target, CharSetCvt* toCaller, Error* e);
    TransDict(const TransDict&) = delete;
    TransDict& operator=(const TransDict&) = delete;
    ~TransDict() override;

    using StrBufDict::SetVar;
    StrPtr* Lookup(const StrPtr& name) override;
    void Store(const StrPtr& name, const StrPtr& value) override;
    bool GetAt(int i, StrPtr* name, StrPtr* value) override;
    // Every argument under the empty name, stopping at the first failure in the Error.
    void SetArgv(int argc, char* const* argv);

    bool Failed() const { return failed; }
    int LastCvtError() const { return cvtError; }
    const StrBuf& Untranslated() const { return untranslated; }

protected:
    // Keeps a caller-side pair here and returns the kept value.
    StrPtr* Keep(const StrPtr& name, const StrPtr& value);
    void Remember(const StrPtr& text, CharSetCvt* cvt);

    StrDict* target;
    CharSetCvt* toCaller;
    CharSetCvt* toTarget;
    Error* error;
    bool failed = false;
    int cvtError = 0;
    StrBuf untranslated;
};

class TransDictQues : public TransDict {
public:
    TransDictQues(StrDict* target, CharSetCvt* toCaller, Error* e) : TransDict(target, toCaller, e) {}
    StrPtr* Lookup(const StrPtr& name) override;
};
