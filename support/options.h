// CommandOptions turns the leading option words of a command line (short
// letters after a format such as "c:p:qv:TV", and admitted long options) into
// entries and leaves the remaining words as arguments. Entry values borrow the
// argument words, so they live only as long as those; one thread per object.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

// One row of the process-wide long-option table.
struct LongOption {
    const char* name;  // without the two dashes
    int code;          // unique; below 256 it equals the letter
    int letter;        // the short letter it stands for, or 0
    int kind;          // 0 flag, ':' value, '#' non-negative integer, '$' value and end of options, '?' optional value
    MessageId help;    // info message of its help line; format null when it has none
};

// The long options, in table order, followed by an all-zero end row.
constexpr int LongOptionCount = 399;
extern const LongOption LongOptionTable[LongOptionCount + 1];

// Row index of a code, or -1 with a fatal message.
int LongOptionIndex(int code, Error* e);
// Letter and name of row 0..LongOptionCount (the end row gives 0 and null);
// other indexes give -1 or null with a fatal message.
int LongOptionLetter(int index, Error* e);
const char* LongOptionName(int index, Error* e);

// The option messages of the support library's catalogue.
struct MsgOptions {
    static const MessageId InvalidOption;         // "Invalid option: -%option%."
    static const MessageId NeedsArgument;         // "Option: -%option% needs argument."
    static const MessageId NeedsFlagAndArgument;  // "Option: -%option% needs a flag and an argument."
    static const MessageId NeedsNonNegative;      // "Option: -%option% needs a non-negative integer argument."
    static const MessageId UnexpectedArguments;   // "Unexpected arguments."
    static const MessageId WrongArgumentCount;    // "Missing/wrong number of arguments."
    static const MessageId TooManyOptions;        // "Too many options on command!"
    static const MessageId EntryText;             // "-%flag%%flag2%='%value%'"
    static const MessageId CodeNotFound;          // "Option code %code% not found in list."
    static const MessageId IndexNotValid;         // "List index %ilist% is not valid."
};

class CommandOptions {
public:
    static constexpr int MaxEntries = 256;

    // Bits of Parse's flags: which numbers of words may remain after the options.
    enum ArgumentCounts {
        OneArgument = 0x01,
        TwoArguments = 0x02,
        ThreeArguments = 0x04,
        MoreArguments = 0x08,  // more than three
        NoArguments = 0x10,    // also turns a wrong count into "Unexpected arguments."
    };

    CommandOptions() = default;
    CommandOptions(const CommandOptions& other) { CopyFrom(other); }
    CommandOptions& operator=(const CommandOptions& other) {
        if (this != &other) CopyFrom(other);
        return *this;
    }

    // Consumes option words from the front of argv; on return argc/argv describe
    // the words left (or, after a failure, start at the word where it stopped).
    // longCodes is a 0-terminated list of admitted long-option codes, or null.
    // Every failure is followed by `usage` in the same Error.
    void Parse(int& argc, StrPtr*& argv, const char* format, const int* longCodes, int flags,
               const MessageId& usage, Error* e);
    void Parse(int& argc, StrPtr*& argv, const char* format, int flags, const MessageId& usage, Error* e);
    void Parse(int& argc, char**& argv, const char* format, int flags, const MessageId& usage, Error* e);

    // Takes options wherever they stand among the words, skips the others and
    // consumes nothing; no count check and no usage message.
    void ParseAnywhere(int& argc, StrPtr*& argv, const char* format, const int* longCodes, Error* e);

    // The n-th (from 0) value of the entries with this flag and sub-flag, or null.
    StrPtr* FindValue(int flag, int flag2 = 0, int n = 0);
    // Removes the n-th matching entry; later entries move down.
    void Discard(int flag, int flag2 = 0, int n = 0);

    int Count() const { return count; }
    bool IsValidIndex(int i) const { return i >= 0 && i < count; }
    bool EntryError(int i, Error* e) const;
    bool FormatEntry(int i, StrBuf& out) const;
    void FlagText(int i, StrBuf& out) const;
    void ValueText(int i, StrBuf& out) const;

    // One "Flag .. Flags2 .. Val ..\n" line per entry, into out or, when out is
    // null, to the debug output.
    void Dump(StrBuf* out) const;

private:
    enum WordResult { WordTaken, WordEndsOptions, WordFailed };

    struct ParseState {
        const char* format;
        const int* longCodes;
        bool explain;
    };

    void CopyFrom(const CommandOptions& other);
    void Store(int letter, char sub, const StrPtr& val);
    WordResult ParseWord(int argc, StrPtr* argv, int& used, ParseState& st, Error* e);
    WordResult ParseLong(int argc, StrPtr* argv, int& used, ParseState& st, Error* e);
    WordResult ParseShort(int argc, StrPtr* argv, int& used, ParseState& st, Error* e);
    void Explain(const StrPtr& word, const ParseState& st, const MessageId& usage, Error* e);
    static void ExplainAll(const ParseState& st, const MessageId& usage, Error* e);

    int count = 0;
    int flag[MaxEntries];
    char flag2[MaxEntries];
    StrPtr value[MaxEntries];
};
