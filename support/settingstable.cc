/*
 * Keeps the process-wide tunables in two tables, one of bounded integers and one of strings,
 * behind a single index range: integers start at 0 and strings at kTextFirst. Text such as
 * "a=1,b=2" enters through SetDebug, is split by ApplyList, and each value is clamped or copied
 * into its record. The first DebugCategoryCount integers are the debug levels, which a bare number
 * sets together. The functions take no lock, so callers must keep changes and reads apart.
 */
#include "support/settingstable.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/debug.h"

const MessageId MsgTunables::UnknownConfigurable = { MakeMessageCode(E_FAILED, 1, 1, 1, 60),
                                                     "Unknown configurable: %conf%" };
const MessageId MsgTunables::ValueTooSmall = {
    MakeMessageCode(E_FAILED, 2, 1, 1, 61), "Configurable '%config%' cannot be set to a value less than '%minVal%'." };
const MessageId MsgTunables::ValueTooLarge = {
    MakeMessageCode(E_FAILED, 2, 1, 1, 62),
    "Configurable '%config%' cannot be set to a value greater than '%maxVal%'." };

namespace {

// Larger than any bound; a value read past it stays there, so that huge
// numbers clamp to the maximum instead of wrapping round.
constexpr int64_t kSaturated = int64_t(1) << 40;

// Negative values are not limited; ReadScaled passes magnitudes and applies the sign at the end.
int64_t Saturate(int64_t v) {
    return v > kSaturated ? kSaturated : v;
}

// An optional '-', decimal digits, then 'K' (times the unit factor) and/or 'M'
// (times its square); anything else ends the number. Computed in 64 bits.
int64_t ReadScaled(const char* p, const char* end, int unitFactor) {
    bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    int64_t v = 0;
    // Saturating at each digit keeps the next multiplication by 10 within 64 bits however long the
    // number is. With no digits the result is 0.
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        v = Saturate(v * 10 + (*p - '0'));
    if (p < end && (*p == 'K' || *p == 'k')) {
        v = Saturate(v * unitFactor);
        ++p;
    }
    if (p < end && (*p == 'M' || *p == 'm'))
        v = Saturate(v * unitFactor * unitFactor);
    return negative ? -v : v;
}

}  // namespace

int SettingsTable::ClampedValue(const TunableRecord& r, const char* text, const char* end) {
    int64_t v = ReadScaled(text, end, r.unitFactor);
    if (v < r.min)
        v = r.min;
    if (v > r.max)
        v = r.max;
    // The mask works only if modulus is a power of two. With 4096, a value of 5000 becomes 9095
    // before masking and 8192 after; a modulus of 1 changes nothing.
    int64_t mask = ~int64_t(r.modulus - 1);
    int64_t rounded = (v + r.modulus - 1) & mask;
    // A maximum that is no multiple of the modulus may be passed by rounding
    // up, but never beyond what an int holds.
    return int(rounded > INT_MAX ? v & mask : rounded);
}

// The name need not end in a null, as ApplyList passes pieces of a longer text. Testing n[length]
// demands equal length, so "ab" does not find "abc". Integer slots without a name are passed over.
int SettingsTable::IndexOf(const char* name, int length) {
    for (int i = 0; i < kIntCount; ++i) {
        const char* n = tunables[i].name;
        if (n && !std::strncmp(n, name, size_t(length)) && !n[length])
            return i;
    }
    for (int i = 0; i < kTextCount; ++i) {
        const char* n = textTunables[i].name;
        if (!std::strncmp(n, name, size_t(length)) && !n[length])
            return kTextFirst + i;
    }
    return -1;
}

void SettingsTable::StoreText(TextTunableRecord& r, const char* text, int length) {
    // The record owns its copy. The old one is freed first, so text must not point into r.value.
    std::free(r.value);
    r.value = static_cast<char*>(std::malloc(size_t(length) + 1));
    std::memcpy(r.value, text, size_t(length));
    r.value[length] = 0;
    r.isSet = 1;
}

void SettingsTable::ApplyList(char* list) {
    bool changed = false;
    for (const char* item = list; item;) {
        const char* comma = std::strchr(item, ',');
        const char* end = comma ? comma : item + std::strlen(item);
        // The search stops at the item's end, so in "a,b=2" the '=' of b is not taken for a's. An
        // item without '=' has an empty value, which is 0 before clamping for an integer.
        const char* eq = static_cast<const char*>(std::memchr(item, '=', size_t(end - item)));
        const char* nameEnd = eq ? eq : end;
        const char* value = eq ? eq + 1 : end;

        // Unknown names are skipped without an error; settings files rely on this, since their
        // ordinary lines pass through here too.
        int index = IndexOf(item, int(nameEnd - item));
        if (index >= kTextFirst) {
            StoreText(textTunables[index - kTextFirst], value, int(end - value));
            changed = true;
        } else if (index >= 0) {
            TunableRecord& r = tunables[index];
            int v = ClampedValue(r, value, end);
            // The default is saved only on the first change. Setting 5 and then 7 over a default
            // of 1 must leave 1 for Unset to restore, not 5.
            if (!r.isSet)
                r.savedDefault = r.value;
            r.value = v;
            r.isSet = 1;
            changed = true;
        }
        item = comma ? comma + 1 : nullptr;
    }
    // Debug lines and normal output must interleave in the order written.
    if (changed) {
        std::fflush(stdout);
        std::setbuf(stdout, nullptr);
    }
}

void SettingsTable::SetDebug(char* text) {
    if (std::strchr(text, '='))
        ApplyList(text);
    else
        SetAllDebug(int(std::strtol(text, nullptr, 10)));
}

void SettingsTable::SetAllDebug(int level) {
    // Neither isSet nor savedDefault is touched, so Unset does not take this level back, and a
    // later first change by name saves it as the default.
    for (int i = 0; i < DebugCategoryCount; ++i)
        tunables[i].value = level;
}

// Names of integer tunables and unknown names are ignored.
void SettingsTable::SetText(const char* name, const char* value) {
    int index = Index(name);
    if (index >= kTextFirst)
        StoreText(textTunables[index - kTextFirst], value, int(std::strlen(value)));
}

void SettingsTable::Unset(const char* name) {
    int index = Index(name);
    if (index >= kTextFirst) {
        TextTunableRecord& r = textTunables[index - kTextFirst];
        std::free(r.value);
        r.value = nullptr;
        // With isSet at 0, GetText falls back to the default text.
        r.isSet = 0;
    } else if (index >= 0 && tunables[index].isSet) {
        tunables[index].value = tunables[index].savedDefault;
        tunables[index].isSet = 0;
    }
}

void SettingsTable::UnsetAll() {
    for (int i = 0; i < kIntCount; ++i)
        if (tunables[i].name)
            Unset(tunables[i].name);
    for (int i = 0; i < kTextCount; ++i)
        Unset(textTunables[i].name);
}

int SettingsTable::Index(const char* name) {
    return IndexOf(name, int(std::strlen(name)));
}

int SettingsTable::IsKnown(const char* name) {
    int index = Index(name);
    // The result is 0 for unknown, 1 for an integer and 2 for a string, so it also serves as a
    // plain truth value.
    return index < 0 ? 0 : index >= kTextFirst ? 2 : 1;
}

// Any index between the two ranges gives null, and so does an integer slot without a name.
const char* SettingsTable::Name(int index) {
    if (index >= 0 && index < kIntCount)
        return tunables[index].name;
    if (index >= kTextFirst && index < kTextFirst + kTextCount)
        return textTunables[index - kTextFirst].name;
    return nullptr;
}

int SettingsTable::IsSet(int index) {
    if (index >= 0 && index < kIntCount)
        return tunables[index].isSet;
    if (index >= kTextFirst && index < kTextFirst + kTextCount)
        return textTunables[index - kTextFirst].isSet;
    return 0;
}

int SettingsTable::IsSetByName(const char* name) {
    int index = Index(name);
    // A debug override counts as set even when the table's own flag is 0. An unknown name has
    // index -1, for which IsSet returns 0.
    if (index >= 0 && index < DebugCategoryCount && DebugLevels::Override(index) != -1)
        return 1;
    return IsSet(index);
}

int SettingsTable::Marker(int index) {
    if (index >= 0 && index < kIntCount && tunables[index].name)
        return tunables[index].marker;
    return 1;
}

// The pointer leads to the live record, so a value written through it is not clamped.
TunableRecord* SettingsTable::Record(int index) {
    return index >= 0 && index < kIntCount && tunables[index].name ? &tunables[index] : nullptr;
}

TextTunableRecord* SettingsTable::TextRecord(int i) {
    return i >= 0 && i < kTextCount ? &textTunables[i] : nullptr;
}

void SettingsTable::GetText(StrBuf& out, int index) {
    out.Clear();
    if (index < kTextFirst || index >= kTextFirst + kTextCount)
        return;
    const TextTunableRecord& r = textTunables[index - kTextFirst];
    if (r.isSet && r.value)
        out.Set(r.value);
    else if (r.defaultText)
        out.Set(r.defaultText);
}

void SettingsTable::GetTextByName(StrBuf& out, const char* name) {
    GetText(out, Index(name));
}

// Stricter than ReadScaled: the whole text must be a number with at most one suffix, so "12x" and
// "1KM" fail here although ReadScaled would read them.
bool SettingsTable::IsValidNumber(const char* text) {
    const char* p = text;
    if (*p == '-')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Checking after each digit stops long input before the 64-bit value can overflow.
        if (v > INT_MAX)
            return false;
    }
    if (*p == 'K' || *p == 'k') {
        if (v > 2097150)
            return false;
        ++p;
    } else if (*p == 'M' || *p == 'm') {
        // At a factor of 1024, 2047M is 2146435072 and fits an int, while 2048M would be one more
        // than INT_MAX.
        if (v > 2047)
            return false;
        ++p;
    }
    return *p == 0;
}

void SettingsTable::Validate(const char* name, const char* value, Error* e) {
    int index = Index(name);
    if (index < 0) {
        e->Set(MsgTunables::UnknownConfigurable) << name;
        return;
    }
    if (index >= kTextFirst)
        return;
    const TunableRecord& r = tunables[index];
    // The bounds are tested on the value before clamping and rounding, so the caller hears of
    // values that ApplyList would adjust silently. Strings pass unchecked.
    int64_t v = ReadScaled(value, value + std::strlen(value), r.unitFactor);
    if (v < r.min)
        e->Set(MsgTunables::ValueTooSmall) << name << r.min;
    else if (v > r.max)
        e->Set(MsgTunables::ValueTooLarge) << name << r.max;
}

void SettingsTable::List(int all, StrBuf& out) {
    for (int i = 0; i < kIntCount; ++i) {
        const TunableRecord& r = tunables[i];
        // Levels changed by SetAllDebug do not set isSet, so they may appear only when all is
        // nonzero.
        if (r.name && (all || r.isSet))
            out << r.name << ": " << r.value << "\n";
    }
    for (int i = 0; i < kTextCount; ++i) {
        const TextTunableRecord& r = textTunables[i];
        if (!all && !r.isSet)
            continue;
        StrBuf text;
        GetText(text, kTextFirst + i);
        out << r.name << ": " << text << "\n";
    }
}

bool RpcThresholdLevel(int& level, int row, long value) {
    // level is a reference, so the caller's variable is limited too. Levels -1 to 5 select columns
    // 0 to 6: a level of 9 becomes 5 and reads column 6. The row is used unchecked, and a value
    // equal to the threshold counts as reached.
    if (level < -1)
        level = -1;
    if (level > 5)
        level = 5;
    return value >= RpcThresholds[row][level + 1];
}

int TrackLevelForUsers(int users) {
    // Each bound belongs to the higher level: 4 users give 2, 5 give 3, 100 give 4 and 1000 give
    // 5.
    return users < 5 ? 2 : users < 100 ? 3 : users < 1000 ? 4 : 5;
}
