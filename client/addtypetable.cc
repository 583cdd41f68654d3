/*
 * Chooses a row by type code, then compares the server's level with the row's to get an action
 * number, which decides the name, the note and the result. Row() does the search and Lookup() acts
 * on what it finds, writing just to the caller's name and notes.
 */
#include "client/addtypetable.h"

#include "client/clientworkspacemsgs.h"
#include "support/error.h"

// In lookup order: code, level, action below the level, action at or above it, name,
// alternative, name for oversized content.
const AddTypeRow AddTypeTable::rows[] = {
    { 0x001,  0, 0, 3, "text",       "text",   "ctext" },
    { 0x101,  0, 2, 3, "xtext",      "text",   "text+Cx" },
    { 0x002,  0, 0, 0, "binary",     "binary", nullptr },
    { 0x102,  0, 2, 0, "xbinary",    "binary", nullptr },
    { 0x202,  4, 2, 0, "apple",      "binary", nullptr },
    { 0x302,  4, 2, 0, "apple+x",    "binary", nullptr },
    { 0x402,  3, 2, 0, "ubinary",    "binary", nullptr },
    { 0x006,  1, 4, 0, "symlink",    nullptr,  nullptr },
    { 0x007,  2, 4, 0, "resource",   nullptr,  nullptr },
    { 0x008, -1, 4, 4, "special",    nullptr,  nullptr },
    { 0x005, -1, 4, 4, "directory",  nullptr,  nullptr },
    { 0x009, -1, 1, 1, "missing",    "text",   nullptr },
    { 0x00a, -1, 1, 1, "unreadable", "text",   nullptr },
    { 0x00b, -1, 1, 1, "empty",      "text",   nullptr },
    { 0x00c,  5, 2, 3, "unicode",    "text",   "unicode+C" },
    { 0x10c,  5, 2, 3, "xunicode",   "text",   "xunicode+C" },
    { 0x00e,  6, 2, 3, "utf16",      "binary", "utf16+C" },
    { 0x10e,  6, 2, 3, "xutf16",     "binary", "xutf16+C" },
    { 0x00f,  7, 2, 3, "utf8",       "text",   "utf8+C" },
    { 0x10f,  7, 2, 3, "xutf8",      "text",   "xutf8+C" },
};

const int AddTypeTable::rowCount = int(sizeof rows / sizeof rows[0]);

namespace {

StrPtr Text(const char* s) { return StrPtr(s ? s : ""); }

} // namespace

const AddTypeRow& AddTypeTable::Row(int code)
{
    for (int i = 0; i < rowCount; ++i)
        if (rows[i].code == code)
            return rows[i];
    // An unknown code becomes the first level 0 row, "text" as the table stands, so the order of
    // the rows matters here.
    for (int i = 0; i < rowCount; ++i)
        if (rows[i].level == 0)
            return rows[i];
    return rows[0];
}

bool AddTypeTable::Lookup(const StrPtr& file, int code, int xfiles, bool oversized, const StrPtr* type2,
                          const StrPtr* forced, const StrPtr* type3, StrBuf* name, Error* notes)
{
    const AddTypeRow& row = Row(code);
    // Code 0x00c has level 5: xfiles 4 takes action 2 and reports "text" with a note, xfiles 5
    // takes action 3 and reports "unicode".
    int action = xfiles < row.level ? row.actionBelow : row.actionAtOrAbove;
    switch (action) {
    case 0:
        name->Set(forced ? *forced : Text(row.name));
        return true;
    case 1:
        name->Set(forced ? *forced : Text(row.alternative));
        // The note ends with type2 if the server sent one; otherwise type3 stands in for the name
        // in the note alone, and *name keeps its value.
        if (type2)
            notes->Set(MsgClientWorkspace::AssumingModified) << file << row.name << *name << *type2;
        else
            notes->Set(MsgClientWorkspace::Assuming) << file << row.name << (type3 ? *type3 : StrPtr(*name));
        return true;
    case 2:
        // forced is not consulted for this action.
        name->Set(Text(row.alternative));
        notes->Set(MsgClientWorkspace::UsingInstead) << file << row.alternative << row.name;
        return true;
    case 3:
        // A forced name wins over the oversized one; without it, oversized content of code 0x001
        // gives "ctext".
        name->Set(forced ? *forced : Text(oversized && row.oversized ? row.oversized : row.name));
        return true;
    default:
        // *name is left untouched, so callers must test the result first.
        notes->Set(MsgClientWorkspace::CantBeAdded) << file << row.name;
        return false;
    }
}
