// The version banner that "-V" prints: the toolkit notice, the OpenSSL
// version the program was built with, and the program's ident and build date.
// Pure text building; any thread.
#pragma once

#include "support/strbuf.h"

// The program's ident record.
struct Ident {
    const char* ident;      // starts with the four-byte marker "@(#)"
    const char* buildDate;
};

extern const Ident TqdctlIdent;

class VersionBanner {
public:
    // Sets `out` to the banner. Mode 0 names the built-in parallel sync
    // threading, mode 2 the absent memory manager; other modes neither.
    static void Print(const Ident& id, StrBuf* out, int mode);
};
