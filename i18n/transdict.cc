// Translated dictionaries: a failed translation never reaches the target; the untranslated
// text is remembered for the message.
#include "i18n/transdict.h"

#include "i18n/charsetcvt.h"
#include "i18n/msgs.h"
#include "support/error.h"

// With a null toCaller there is no reverse converter either: Store then fails with NOMAPPING, and
// so does Lookup for a name not kept here.
TransDict::TransDict(StrDict* target, CharSetCvt* toCaller, Error* e)
    : target(target), toCaller(toCaller), toTarget(toCaller ? toCaller->MakeReverse() : nullptr), error(e) {}

TransDict::~TransDict() { delete toTarget; }

// Both calls name the base class because the override of Store would translate the value and write
// it back to the target.
StrPtr* TransDict::Keep(const StrPtr& name, const StrPtr& value) {
    StrBufDict::Store(name, value);
    return StrBufDict::Lookup(name);
}

void TransDict::Remember(const StrPtr& text, CharSetCvt* cvt) {
    untranslated.Set(text);
    cvtError = cvt ? cvt->LastError() : CharSetCvt::NOMAPPING;
    failed = true;
}

// A null from ConvertOwned, not a zero length, marks failure. The conversion comes first, so a
// failure leaves both the target and the kept pairs as they were.
void TransDict::Store(const StrPtr& name, const StrPtr& value) {
    int len = 0;
    const char* converted = toTarget ? toTarget->ConvertOwned(value.Text(), value.Length(), &len) : nullptr;
    bool ok = converted != nullptr;
    if (ok) {
        target->SetVar(name, StrPtr(converted, len));
        // The caller's own text is kept, so a later Lookup returns it without translating back.
        StrBufDict::Store(name, value);
    } else {
        untranslated.Set(value);
    }
    cvtError = toTarget ? toTarget->LastError() : CharSetCvt::NOMAPPING;
    failed = !ok;
    // Each Store wipes the Error, so whoever stores several values must test it after each one, as
    // SetArgv does.
    error->Clear();
    if (!ok) error->Set(MsgI18n::NoTranslation) << name << untranslated;
}

StrPtr* TransDict::Lookup(const StrPtr& name) {
    // A kept value wins: a change made directly in the target afterwards is not seen.
    if (StrPtr* kept = StrBufDict::Lookup(name)) return kept;
    int len = 0;
    const char* targetName = toTarget ? toTarget->ConvertOwned(name.Text(), name.Length(), &len) : nullptr;
    if (!targetName) {
        Remember(name, toTarget);
        return nullptr;
    }
    StrPtr* value = target->GetVar(StrPtr(targetName, len));
    // A missing name is no failure: the failed flag and the remembered text stay as they were.
    if (!value) return nullptr;
    const char* converted = toCaller->ConvertOwned(value->Text(), value->Length(), &len);
    if (!converted) {
        Remember(*value, toCaller);
        return nullptr;
    }
    return Keep(name, StrPtr(converted, len));
}

// The index counts the target's pairs, not those kept here. False means either the end of the
// target or a failed conversion, and only the latter calls Remember.
bool TransDict::GetAt(int i, StrPtr* name, StrPtr* value) {
    StrPtr targetName, targetValue;
    if (!target->GetAt(i, &targetName, &targetValue)) return false;
    int len = 0;
    const char* converted = toCaller->ConvertOwned(targetName.Text(), targetName.Length(), &len);
    if (!converted) {
        Remember(targetName, toCaller);
        return false;
    }
    StrBuf callerName;
    callerName.Set(converted, len);
    converted = toCaller->ConvertOwned(targetValue.Text(), targetValue.Length(), &len);
    if (!converted) {
        Remember(targetValue, toCaller);
        return false;
    }
    // Store appends: the new pair is the last one, and lives as long as this dictionary.
    StrBufDict::Store(callerName, StrPtr(converted, len));
    return StrBufDict::GetAt(StrBufDict::Count() - 1, name, value);
}

void TransDict::SetArgv(int argc, char* const* argv) {
    for (int i = 0; i < argc; ++i) {
        SetVar(StrPtr(""), StrPtr(argv[i]));
        if (error->Test()) return;
    }
}

// The name goes to the target as it is and kept pairs are not consulted, so each call fetches the
// current value.
StrPtr* TransDictQues::Lookup(const StrPtr& name) {
    StrPtr* value = target->GetVar(name);
    if (!value) return nullptr;
    int len = 0;
    const char* converted = toCaller->ConvertOwnedSubstitute(value->Text(), value->Length(), &len);
    if (!converted) {
        Remember(*value, toCaller);
        return nullptr;
    }
    return Keep(name, StrPtr(converted, len));
}
