// AddTypeTable: the type name under which a workspace file of a detected type code is offered to
// the server, by the server's "xfiles" level, with the notes the user gets about the choice.
// Immutable static data and a pure lookup, safe from any thread.
#pragma once

#include "support/strbuf.h"

class Error;

struct AddTypeRow {
    int code;
    int level;
    int actionBelow;      // when the server's level is below the row's
    int actionAtOrAbove;
    const char* name;
    const char* alternative;  // null: none
    const char* oversized;    // null: none
};

class AddTypeTable {
public:
    static const AddTypeRow rows[];
    static const int rowCount;

    // The row of a type code; a code not in the table takes the first row of level 0.
    static const AddTypeRow& Row(int code);
    // The type name to report for the file (false: it can't be added), adding the notes for
    // the user to `notes`. forced, type2 and type3 are the server's values, null when absent.
    static bool Lookup(const StrPtr& file, int code, int xfiles, bool oversized, const StrPtr* type2,
                       const StrPtr* forced, const StrPtr* type3, StrBuf* name, Error* notes);
};
