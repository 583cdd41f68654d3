// CharSetApi: the 38 character sets by id and name, and the current character set, which is
// process-wide until a thread switches on its own slot (UseThreadCharSet). The current set may
// be set and read from any thread; the process-wide value is meant to be set during start-up.
#pragma once

class StrBuf;

class CharSetApi {
public:
    enum Id {
        NONE = 0, UTF_8 = 1, ISO8859_1 = 2, UTF_16 = 3, SHIFTJIS = 4, EUCJP = 5, WIN_US_ANSI = 6,
        WIN_US_OEM = 7, MACOS_ROMAN = 8, ISO8859_15 = 9, ISO8859_5 = 10, KOI8_R = 11, WIN_CP_1251 = 12,
        UTF_16_LE = 13, UTF_16_BE = 14, UTF_16_LE_BOM = 15, UTF_16_BE_BOM = 16, UTF_16_BOM = 17,
        UTF_8_BOM = 18, UTF_32 = 19, UTF_32_LE = 20, UTF_32_BE = 21, UTF_32_LE_BOM = 22,
        UTF_32_BE_BOM = 23, UTF_32_BOM = 24, UTF_8_UNCHECKED = 25, UTF_8_UNCHECKED_BOM = 26,
        CP949 = 27, CP936 = 28, CP950 = 29, CP850 = 30, CP858 = 31, CP1253 = 32, CP737 = 33,
        ISO8859_7 = 34, CP1250 = 35, CP852 = 36, ISO8859_2 = 37,
    };

    virtual ~CharSetApi() = default;

    static int Count() { return 38; }
    // The name of an id; null for an id that is none of the 38.
    static const char* Name(int id);
    // Exact, case-sensitive; "auto" gives FromLocale; -1 for an unknown name.
    static int Lookup(const char* name);
    static bool IsUnicode(int id);
    static int UnitSize(int id);

    // The set named by the code set of LANG (from the environment).
    static int FromLocale();
    static int FromLang(const char* lang);

    static void SetCurrentCharSet(int id);
    static int GetCurrentCharSet();
    static void UseThreadCharSet(bool on);

    // "en_us.utf8" -> "en-US", "jp" -> "ja-JP".
    static void NormaliseLanguageTag(StrBuf& tag);

    // Connects the support library to this one: the current set becomes what new file objects
    // and the string counters start from, and the Unicode file kinds get their classes. Runs
    // before main in every program linked with this library; calling it again is harmless.
    static void Install();
};
