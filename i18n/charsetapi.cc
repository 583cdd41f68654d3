// Names, locale code sets and the current character set.
#include "i18n/charsetapi.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "i18n/fileiounicode.h"
#include "support/filesys.h"
#include "support/strbuf.h"
#include "support/strutil.h"

namespace {

// Indexed by CharSetApi::Id, so the order must follow the enum. Plain "utf16" is id 17, the set
// with a mark; id 3 is "utf16-nobom".
const char* const kNames[38] = {
    "none",          "utf8",        "iso8859-1",   "utf16-nobom", "shiftjis",          "eucjp",
    "winansi",       "winoem",      "macosroman",  "iso8859-15",  "iso8859-5",         "koi8-r",
    "cp1251",        "utf16le",     "utf16be",     "utf16le-bom", "utf16be-bom",       "utf16",
    "utf8-bom",      "utf32-nobom", "utf32le",     "utf32be",     "utf32le-bom",       "utf32be-bom",
    "utf32",         "utf8unchecked", "utf8unchecked-bom", "cp949", "cp936",           "cp950",
    "cp850",         "cp858",       "cp1253",      "cp737",       "iso8859-7",         "cp1250",
    "cp852",         "iso8859-2",
};

// Code sets of LANG (after the '.', up to an '@'), compared without regard to ASCII case.
struct LocaleCodeSet {
    const char* codeSet;
    int id;
};
const LocaleCodeSet kLocaleCodeSets[] = {
    {"ISO8859-1", CharSetApi::ISO8859_1},       {"ISO8859-2", CharSetApi::ISO8859_2},
    {"ISO8859-5", CharSetApi::ISO8859_5},       {"ISO8859-7", CharSetApi::ISO8859_7},
    {"ISO8859-15", CharSetApi::ISO8859_15},     {"JISX0201.1976-0", CharSetApi::SHIFTJIS},
    {"JISX0208.1983-0", CharSetApi::SHIFTJIS},  {"EUC-JP", CharSetApi::EUCJP},
    {"UTF-8", CharSetApi::UTF_8},               {"GB2312.1980-0", CharSetApi::CP936},
    {"GB18030", CharSetApi::CP936},             {"KSC5601.1987-0", CharSetApi::CP949},
};

// Set during start-up and read by every thread that has no slot of its own.
std::atomic<int> processCharSet{CharSetApi::NONE};
thread_local bool threadOwnSet = false;
// Holds a meaningful value just while threadOwnSet is true; UseThreadCharSet fills it.
thread_local int threadCharSet = CharSetApi::NONE;

}  // namespace

const char* CharSetApi::Name(int id) { return id >= 0 && id < Count() ? kNames[id] : nullptr; }

int CharSetApi::Lookup(const char* name) {
    if (!name) return -1;
    // Tested before the table, where "auto" has no entry. An unknown name gives -1 because 0 is a
    // real id, "none".
    if (std::strcmp(name, "auto") == 0) return FromLocale();
    for (int id = 0; id < Count(); ++id)
        if (std::strcmp(name, kNames[id]) == 0) return id;
    return -1;
}

// Ids 1 and 3 lie apart from the block 13 to 26, hence the separate tests.
bool CharSetApi::IsUnicode(int id) { return id == UTF_8 || id == UTF_16 || (id >= UTF_16_LE && id <= UTF_8_UNCHECKED_BOM); }

int CharSetApi::UnitSize(int id) {
    if (id < 0 || id >= Count()) return 0;
    // Width of the code unit, not of a character: multi-byte sets such as shiftjis, and UTF-8 with
    // its mark (id 18, between the two ranges), give 1.
    if (id == UTF_16 || (id >= UTF_16_LE && id <= UTF_16_BOM)) return 2;
    if (id >= UTF_32 && id <= UTF_32_BOM) return 4;
    return 1;
}

int CharSetApi::FromLocale() { return FromLang(std::getenv("LANG")); }

int CharSetApi::FromLang(const char* lang) {
    // A missing, empty or "C" value, one without a code set and one with an unlisted code set give
    // UTF_8, so the result is a valid id in each case.
    if (!lang || !*lang || std::strcmp(lang, "C") == 0) return UTF_8;
    const char* dot = std::strchr(lang, '.');
    if (!dot) return UTF_8;
    const char* at = std::strchr(dot + 1, '@');
    size_t len = at ? size_t(at - dot - 1) : std::strlen(dot + 1);
    // strncasecmp stops after len characters, so without the length test the code set "ISO8859"
    // would match the first row. "de_DE.ISO8859-15@euro" has len 10 and gives ISO8859_15.
    for (const LocaleCodeSet& row : kLocaleCodeSets)
        if (std::strlen(row.codeSet) == len && ::strncasecmp(row.codeSet, dot + 1, len) == 0) return row.id;
    return UTF_8;
}

void CharSetApi::SetCurrentCharSet(int id) {
    if (threadOwnSet) threadCharSet = id;
    else processCharSet = id;
}

int CharSetApi::GetCurrentCharSet() { return threadOwnSet ? threadCharSet : processCharSet.load(std::memory_order_relaxed); }

void CharSetApi::UseThreadCharSet(bool on) {
    // The slot starts from the process-wide value at the switch; switching on twice keeps what the
    // thread has set since, while off and on again copies afresh.
    if (on && !threadOwnSet) threadCharSet = processCharSet;
    threadOwnSet = on;
}

void CharSetApi::NormaliseLanguageTag(StrBuf& tag) {
    std::string text(tag.Text(), size_t(tag.Length()));
    if (text == "jp") text = "ja-JP";
    size_t underscore = text.find('_');
    if (underscore != std::string::npos) text[underscore] = '-';
    size_t dot = text.find('.');
    if (dot != std::string::npos) text.resize(dot);
    // Characters 4 and 5, counted from one, are the region.
    if (text.size() > 4) {
        // "en_us.utf8" has become "en-us.utf8", then "en-us", and now turns into "en-US". The cast
        // matters, as toupper takes no negative values other than EOF.
        text[3] = char(std::toupper(static_cast<unsigned char>(text[3])));
        text[4] = char(std::toupper(static_cast<unsigned char>(text[4])));
    }
    tag.Set(text.data(), int(text.size()));
}

void CharSetApi::Install() {
    // The function itself is handed over, not its present result, so later changes of the current
    // set are seen.
    FileSys::currentCharSet = GetCurrentCharSet;
    StrUtil::SetCharSetQuery(GetCurrentCharSet);
    FileIOUnicode::RegisterKinds();
}

// Defined with C linkage so that i18n/link.cmake can make every program that links this
// library pull in this object, whose initialisation installs the hooks before main runs.
extern "C" {
bool tq_i18n_installed = (CharSetApi::Install(), true);
}
