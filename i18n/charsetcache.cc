// Converter cache: indexed by the id that is not UTF-8.
#include "i18n/charsetcache.h"

#include "i18n/charsetcvt.h"

CharSetCvtCache::~CharSetCvtCache() {
    for (int i = 0; i < 38; ++i) {
        delete fromUtf8[i];
        delete toUtf8[i];
    }
}

CharSetCvt* CharSetCvtCache::FindConverter(int from, int to) {
    if (from < 0 || from >= CharSetApi::Count() || to < 0 || to >= CharSetApi::Count()) return nullptr;
    // Two UTF-8 ids share fromUtf8[UTF_8]. With UTF-8 on neither side there is no slot;
    // MakeConverter returns null for such a pair, so no converter leaves without an owner.
    CharSetCvt** slot = from == CharSetApi::UTF_8 ? &fromUtf8[to] : to == CharSetApi::UTF_8 ? &toUtf8[from] : nullptr;
    if (slot && *slot) {
        (*slot)->ClearError();
        return *slot;
    }
    CharSetCvt* cvt = CharSetCvt::MakeConverter(from, to);
    if (slot) *slot = cvt;
    return cvt;
}
