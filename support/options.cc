/*
 * Turns command words into a list of entries, each a letter, an optional second flag character and
 * a value, and reads that list back. Parse walks the leading option words, ParseWord hands each to
 * the short or the long parser, and both end in Store; the words left over are checked against the
 * admitted argument counts. A format string describes the short options, a zero-terminated code
 * list admits rows of LongOptionTable as long ones. A failure goes into the Error and stops the
 * walk, but entries stored before it stay.
 */
#include "support/options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/debug.h"

// Option messages: support subsystem 1, generic 1 (usage).
const MessageId MsgOptions::InvalidOption = {MakeMessageCode(E_FAILED, 1, 1, 1, 101), "Invalid option: -%option%."};
// The second code argument equals the number of %names% in the text, so the two change together.
const MessageId MsgOptions::NeedsArgument = {MakeMessageCode(E_FAILED, 1, 1, 1, 102), "Option: -%option% needs argument."};
const MessageId MsgOptions::NeedsFlagAndArgument = {MakeMessageCode(E_FAILED, 1, 1, 1, 103),
                                                    "Option: -%option% needs a flag and an argument."};
const MessageId MsgOptions::NeedsNonNegative = {MakeMessageCode(E_FAILED, 1, 1, 1, 104),
                                                "Option: -%option% needs a non-negative integer argument."};
const MessageId MsgOptions::UnexpectedArguments = {MakeMessageCode(E_FAILED, 0, 1, 1, 105), "Unexpected arguments."};
const MessageId MsgOptions::WrongArgumentCount = {MakeMessageCode(E_FAILED, 0, 1, 1, 106), "Missing/wrong number of arguments."};
const MessageId MsgOptions::TooManyOptions = {MakeMessageCode(E_FATAL, 0, 1, 1, 107), "Too many options on command!"};
const MessageId MsgOptions::EntryText = {MakeMessageCode(E_INFO, 3, 1, 1, 108), "-%flag%%flag2%='%value%'"};
const MessageId MsgOptions::CodeNotFound = {MakeMessageCode(E_FATAL, 1, 1, 1, 109), "Option code %code% not found in list."};
const MessageId MsgOptions::IndexNotValid = {MakeMessageCode(E_FATAL, 1, 1, 1, 110), "List index %ilist% is not valid."};

namespace {

const char kTrue[] = "true";

// The characters that follow an option letter in a format to say what it takes.
const char kValueKinds[] = ":#$+.";

// The kind of a letter in an option-letter format: 0 for a plain flag, else the
// character after it; -1 when the format has no such letter. Only letter
// positions are compared, so the kind characters themselves (as in "-:") are
// never taken for option letters.
int FormatKind(const char* format, int c) {
    // The format "ab:c#" reads as a with kind 0, b with ':' and c with '#'. A letter listed twice
    // is answered by its first place.
    const char* p = format;
    while (*p) {
        int letter = static_cast<unsigned char>(*p++);
        int kind = 0;
        // strchr also finds the terminating zero, so without the test of *p the last letter would
        // step past the end of the format.
        if (*p && std::strchr(kValueKinds, *p)) kind = static_cast<unsigned char>(*p++);
        if (letter == c) return kind;
    }
    return -1;
}

// Optional blanks, an optional sign, one or more digits and nothing else, whose
// value (C library base-0 rule, so a leading 0 reads octal) is not negative.
bool IsNonNegativeInteger(const StrPtr& text) {
    StrBuf copy(text);  // the words need not be terminated
    const char* p = copy.Text();
    const char* end = p + copy.Length();
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // The sign is let through here and judged by value below: "-0" passes, "-5" fails. "0x10"
    // fails at the x, and a number too large passes because strtoll clamps it to the maximum.
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p;
    if (p != end) return false;
    return std::strtoll(copy.Text(), nullptr, 0) >= 0;
}

// A lone "-" counts as an argument and so ends the option walk in Parse.
bool IsOptionWord(const StrPtr& word) { return word.Length() > 1 && word[0] == '-'; }

bool IsLongWord(const StrPtr& word) { return word.Length() > 1 && word[0] == '-' && word[1] == '-'; }

// The name of a long-option word: the text after the dashes up to the first '='.
StrPtr LongName(const StrPtr& word, const char** equals) {
    // Needs a word that IsLongWord accepted, or the start would lie past its end. Only the first
    // '=' divides: "--a=b=c" has the name "a" and the value "b=c".
    const char* start = word.Text() + 2;
    const char* end = word.Text() + word.Length();
    const char* eq = static_cast<const char*>(std::memchr(start, '=', size_t(end - start)));
    *equals = eq;
    return StrPtr(start, int((eq ? eq : end) - start));
}

bool NameIs(const StrPtr& name, const char* text) {
    // The lengths are compared first because a name cut from a word has no terminator and a mere
    // prefix must not match. A row without a name never matches.
    return text && std::strlen(text) == size_t(name.Length()) &&
           std::memcmp(name.Text(), text, size_t(name.Length())) == 0;
}

// %option% of a long option: '-' and the name, so that messages show two dashes.
void AddLongOption(const MessageId& id, const StrPtr& name, Error* e) {
    StrBuf text("-");
    text.Append(name);
    e->AddMessage(id) << text;
}

// The row of the first admitted long option with this name, -1 for none; a code
// missing from the table leaves its fatal message and gives -2.
int FindAdmittedByName(const StrPtr& name, const int* codes, Error* e) {
    // A null list admits nothing. After -2 the callers add no message, since the search has
    // already left one.
    for (const int* c = codes; c && *c; ++c) {
        int row = LongOptionIndex(*c, e);
        if (row < 0) return -2;
        if (NameIs(name, LongOptionTable[row].name)) return row;
    }
    return -1;
}

int FindAdmittedByLetter(int letter, const int* codes, Error* e) {
    for (const int* c = codes; c && *c; ++c) {
        int row = LongOptionIndex(*c, e);
        if (row < 0) return -2;
        if (LongOptionTable[row].letter == letter) return row;
    }
    return -1;
}

void AddHelp(int row, Error* e) {
    if (LongOptionTable[row].help.format) e->AddMessage(LongOptionTable[row].help);
}

}  // namespace

// --- the long-option table -----------------------------------------------------

int LongOptionIndex(int code, Error* e) {
    // A miss is recorded in e as fatal, so a caller that only probes passes an Error it then
    // drops, as LetterText does.
    for (int i = 0; i < LongOptionCount; ++i) {
        if (LongOptionTable[i].code == code) return i;
    }
    e->AddMessage(MsgOptions::CodeNotFound) << code;
    return -1;
}

int LongOptionLetter(int index, Error* e) {
    if (index < 0 || index > LongOptionCount) {
        e->AddMessage(MsgOptions::IndexNotValid) << index;
        return -1;
    }
    return LongOptionTable[index].letter;
}

const char* LongOptionName(int index, Error* e) {
    if (index < 0 || index > LongOptionCount) {
        e->AddMessage(MsgOptions::IndexNotValid) << index;
        return nullptr;
    }
    return LongOptionTable[index].name;
}

// --- parsing -------------------------------------------------------------------

void CommandOptions::Parse(int& argc, StrPtr*& argv, const char* format, int flags, const MessageId& usage,
                           Error* e) {
    Parse(argc, argv, format, nullptr, flags, usage, e);
}

void CommandOptions::Parse(int& argc, char**& argv, const char* format, int flags, const MessageId& usage,
                           Error* e) {
    // The shared parser's progress comes back as a distance: three words consumed move argv by
    // three and lower argc by three, even when a later word fails.
    std::vector<StrPtr> words;
    words.reserve(size_t(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    StrPtr* first = words.data();
    StrPtr* cursor = first;
    int left = argc;
    Parse(left, cursor, format, nullptr, flags, usage, e);
    argv += cursor - first;
    argc = left;
}

void CommandOptions::Parse(int& argc, StrPtr*& argv, const char* format, const int* longCodes, int flags,
                           const MessageId& usage, Error* e) {
    // A null format becomes an empty one, which FormatKind can read and which admits no letter.
    // The entry count is not reset, so new entries join those already held.
    ParseState st{format ? format : "", longCodes, false};

    while (argc > 0 && IsOptionWord(argv[0])) {
        // The option word after "--explain" is described, not stored, and the argument count goes
        // unchecked.
        if (st.explain) {
            Explain(argv[0], st, usage, e);
            --argc;
            ++argv;
            return;
        }
        const char* eq;
        // Tested before the table search, so "--explain" works without a code list. Text after an
        // '=' is ignored.
        if (IsLongWord(argv[0]) && NameIs(LongName(argv[0], &eq), "explain")) {
            st.explain = true;
            --argc;
            ++argv;
            continue;
        }
        int used = 1;
        WordResult r = ParseWord(argc, argv, used, st, e);
        // Returning before the step below leaves argc and argv at the failing word.
        if (r == WordFailed) {
            e->AddMessage(usage);
            return;
        }
        argc -= used;
        argv += used;
        // After a '$' option and its value, the remaining words are arguments even if they begin
        // with '-'.
        if (r == WordEndsOptions) break;
    }

    if (st.explain) {
        ExplainAll(st, usage, e);
        return;
    }

    int admitted;
    // Four or more words share one flag. With OneArgument | TwoArguments, three words left over
    // select ThreeArguments, which is not set, so the call fails.
    switch (argc) {
    case 0: admitted = flags & NoArguments; break;
    case 1: admitted = flags & OneArgument; break;
    case 2: admitted = flags & TwoArguments; break;
    case 3: admitted = flags & ThreeArguments; break;
    default: admitted = flags & MoreArguments; break;
    }
    if (admitted) return;
    // If no arguments at all would have been admitted, getting here means that words are left
    // over, hence the different message.
    e->AddMessage((flags & NoArguments) ? MsgOptions::UnexpectedArguments : MsgOptions::WrongArgumentCount);
    e->AddMessage(usage);
}

void CommandOptions::ParseAnywhere(int& argc, StrPtr*& argv, const char* format, const int* longCodes, Error* e) {
    ParseState st{format ? format : "", longCodes, false};
    // Options are collected from among the arguments, while argc, argv and the words stay as they
    // are. For "a -c 12 b" with format "c:", i goes 0, 1, 3, 4, so 12 is skipped as the value of
    // c.
    for (int i = 0; i < argc;) {
        if (!IsOptionWord(argv[i])) {
            ++i;
            continue;
        }
        int used = 1;
        WordResult r = ParseWord(argc - i, argv + i, used, st, e);
        if (r != WordTaken) return;
        i += used;
    }
}

CommandOptions::WordResult CommandOptions::ParseWord(int argc, StrPtr* argv, int& used, ParseState& st, Error* e) {
    return IsLongWord(argv[0]) ? ParseLong(argc, argv, used, st, e) : ParseShort(argc, argv, used, st, e);
}

CommandOptions::WordResult CommandOptions::ParseLong(int argc, StrPtr* argv, int& used, ParseState& st, Error* e) {
    const StrPtr& word = argv[0];
    const char* eq;
    StrPtr name = LongName(word, &eq);
    const char* end = word.Text() + word.Length();
    StrPtr after = eq ? StrPtr(eq + 1, int(end - eq - 1)) : StrPtr();

    int row = FindAdmittedByName(name, st.longCodes, e);
    if (row == -2) return WordFailed;
    if (row < 0) {
        AddLongOption(MsgOptions::InvalidOption, name, e);
        return WordFailed;
    }
    // Store checks no bound, so both parsers test for room before calling it.
    if (count >= MaxEntries) {
        e->AddMessage(MsgOptions::TooManyOptions);
        return WordFailed;
    }
    const LongOption& opt = LongOptionTable[row];
    // An option without a letter is filed under its code, which LetterText can tell from a
    // character only from 256 upwards.
    int letter = opt.letter ? opt.letter : opt.code;
    StrPtr val;
    switch (opt.kind) {
    case ':':
    case '#':
    case '$':
        // A value after '=' wins even when empty: "--name= x" stores empty text and leaves x.
        // Otherwise the next word is taken, even one that begins with '-', and `used` makes the
        // caller skip it.
        if (eq) {
            val = after;
        } else if (argc > 1) {
            val = argv[1];
            used = 2;
        } else {
            AddLongOption(MsgOptions::NeedsArgument, name, e);
            return WordFailed;
        }
        if (opt.kind == '#' && !IsNonNegativeInteger(val)) {
            AddLongOption(MsgOptions::NeedsNonNegative, name, e);
            return WordFailed;
        }
        break;
    case '?':
        // The next word is never taken as an optional value, as it could not be told from an
        // argument.
        if (eq) val = after;
        break;
    default:
        // "--name=x" fails for a plain flag, but "--name=" passes, since nothing follows the '='.
        if (!after.IsEmpty()) {
            e->AddMessage(MsgOptions::UnexpectedArguments);
            return WordFailed;
        }
        val = StrPtr(kTrue);
        break;
    }
    Store(letter, 0, val);
    return opt.kind == '$' ? WordEndsOptions : WordTaken;
}

CommandOptions::WordResult CommandOptions::ParseShort(int argc, StrPtr* argv, int& used, ParseState& st, Error* e) {
    const StrPtr& word = argv[0];
    const char* text = word.Text();
    const int len = word.Length();

    // Plain flags can share a word, and the first letter that takes a value ends it. With format
    // "vn#", "-vn5" stores v as "true" and then n with "5".
    for (int i = 1; i < len; ++i) {
        int c = static_cast<unsigned char>(text[i]);
        char letterText[2] = {text[i], 0};
        int kind = FormatKind(st.format, c);
        if (kind < 0) {
            // The message shows the word from the bad letter on: with x unknown, "-vxy" reports
            // "xy", and v stays stored.
            e->AddMessage(MsgOptions::InvalidOption) << StrPtr(text + i, len - i);
            return WordFailed;
        }
        if (count >= MaxEntries) {
            e->AddMessage(MsgOptions::TooManyOptions);
            return WordFailed;
        }
        if (kind == 0) {
            Store(c, 0, StrPtr(kTrue));
            continue;
        }
        // This kind takes the rest of the word, even if empty, and never the next word: "-dxy"
        // gives "xy", "-d" gives empty text.
        if (kind == '.') {
            Store(c, 0, StrPtr(text + i + 1, len - i - 1));
            return WordTaken;
        }
        char sub = 0;
        int rest = i + 1;
        // With format "x+", "-xab" gives the second flag a and the value "b", while "-xa" takes
        // its value from the next word.
        if (kind == '+') {
            if (rest >= len) {
                e->AddMessage(MsgOptions::NeedsFlagAndArgument) << StrPtr(letterText, 1);
                return WordFailed;
            }
            sub = text[rest++];
        }
        StrPtr val;
        if (rest < len) {
            val = StrPtr(text + rest, len - rest);
        } else if (argc > 1) {
            val = argv[1];
            used = 2;
        } else {
            e->AddMessage(MsgOptions::NeedsArgument) << StrPtr(letterText, 1);
            return WordFailed;
        }
        if (kind == '#' && !IsNonNegativeInteger(val)) {
            e->AddMessage(MsgOptions::NeedsNonNegative) << StrPtr(letterText, 1);
            return WordFailed;
        }
        Store(c, sub, val);
        return kind == '$' ? WordEndsOptions : WordTaken;
    }
    return WordTaken;
}

// The caller must have checked that count is below MaxEntries. The three arrays run in parallel:
// one index, one entry.
void CommandOptions::Store(int letter, char sub, const StrPtr& val) {
    flag[count] = letter;
    flag2[count] = sub;
    value[count] = val;
    ++count;
}

// --- explain mode --------------------------------------------------------------

// The option after the explain word: the usage, then that option's help line.
void CommandOptions::Explain(const StrPtr& word, const ParseState& st, const MessageId& usage, Error* e) {
    e->AddMessage(usage);
    int row;
    StrBuf option;
    if (IsLongWord(word)) {
        const char* eq;
        StrPtr name = LongName(word, &eq);
        row = FindAdmittedByName(name, st.longCodes, e);
        option.Set("-");
        option.Append(name);
    } else {
        // Only the first letter of the word counts, and it is sought among the admitted long
        // options, not in the format.
        row = FindAdmittedByLetter(static_cast<unsigned char>(word[1]), st.longCodes, e);
        option.Set(word.Text() + 1, word.Length() - 1);
    }
    // A result of -2 gets no further message below, because the search has already reported the
    // missing code.
    if (row >= 0) {
        AddHelp(row, e);
        return;
    }
    // Without long options the usage alone is the whole explanation.
    if (row == -1 && st.longCodes && *st.longCodes) e->AddMessage(MsgOptions::InvalidOption) << option;
}

// No option after the explain word: the usage and every admitted help line.
void CommandOptions::ExplainAll(const ParseState& st, const MessageId& usage, Error* e) {
    e->AddMessage(usage);
    for (const int* c = st.longCodes; c && *c; ++c) {
        int row = LongOptionIndex(*c, e);
        if (row < 0) return;
        AddHelp(row, e);
    }
}

// --- reading the entries -------------------------------------------------------

StrPtr* CommandOptions::FindValue(int f, int f2, int n) {
    // n counts from zero and falls only on a match: after "-a 1 -b 2 -a 3", a with n = 1 finds
    // "3". The result points into the array, so a later Discard can put another entry's value
    // there.
    for (int i = 0; i < count; ++i) {
        if (flag[i] == f && flag2[i] == f2 && n-- == 0) return &value[i];
    }
    return nullptr;
}

void CommandOptions::Discard(int f, int f2, int n) {
    for (int i = 0; i < count; ++i) {
        // Matches are counted as in FindValue. The later entries close the gap in order, so their
        // indexes fall by one; if there is no such match, nothing changes.
        if (flag[i] != f || flag2[i] != f2 || n-- != 0) continue;
        for (int j = i + 1; j < count; ++j) {
            flag[j - 1] = flag[j];
            flag2[j - 1] = flag2[j];
            value[j - 1] = value[j];
        }
        --count;
        return;
    }
}

// The letter of an entry as text. An entry of a long option without a letter
// holds the option's code, which is no character: it shows as '-' and the
// long name (so "--name" once the caller adds its dash), or as the decimal code.
static void LetterText(int letter, StrBuf& out) {
    if (letter < 256) {
        out.Extend(char(letter));
        out.Terminate();
        return;
    }
    // An unknown code is no failure here, as it is shown as a number, so the fatal message goes
    // into an Error that is dropped.
    Error ignored;
    int row = LongOptionIndex(letter, &ignored);
    if (row >= 0) {
        out.Append("-");
        out.Append(LongOptionTable[row].name);
    } else {
        out.AppendInt(letter);
    }
}

void CommandOptions::FlagText(int i, StrBuf& out) const {
    out.Clear();
    if (!IsValidIndex(i)) return;
    LetterText(flag[i], out);
    if (flag2[i]) {
        out.Extend(flag2[i]);
        out.Terminate();
    }
}

void CommandOptions::ValueText(int i, StrBuf& out) const {
    out.Clear();
    if (IsValidIndex(i)) out.Set(value[i]);
}

// Appends to `out`, where FlagText and ValueText clear it first, so several entries can be
// gathered in one buffer. Letter c with value "12" adds "-c 12".
bool CommandOptions::FormatEntry(int i, StrBuf& out) const {
    if (!IsValidIndex(i)) return false;
    StrBuf f;
    FlagText(i, f);
    out.Append("-");
    out.Append(f);
    out.Append(" ");
    out.Append(value[i]);
    return true;
}

bool CommandOptions::EntryError(int i, Error* e) const {
    if (!IsValidIndex(i)) return false;
    StrBuf letter, sub;
    LetterText(flag[i], letter);
    // The flag is a single char without a terminator, hence the length of 1. Without one, `sub`
    // stays empty and the text reads "-c='12'".
    if (flag2[i]) sub.Set(&flag2[i], 1);
    e->AddMessage(MsgOptions::EntryText) << letter << sub << value[i];
    return true;
}

void CommandOptions::Dump(StrBuf* out) const {
    for (int i = 0; i < count; ++i) {
        // Letters are written as numbers, so c appears as 99, in the same form as the code of an
        // option without a letter.
        StrBuf line("Flag ");
        line.AppendInt(flag[i]);
        line.Append(" Flags2 ");
        line.AppendInt(flag2[i]);
        line.Append(" Val ");
        line.Append(value[i]);
        line.Append("\n");
        if (out) out->Append(line);
        else DebugLevels::Print("%s", line.Text());
    }
}

void CommandOptions::CopyFrom(const CommandOptions& other) {
    // Only entries in use are copied. Older ones past the new count stay in the arrays, but the
    // loops here stop at count.
    count = other.count;
    for (int i = 0; i < count; ++i) {
        flag[i] = other.flag[i];
        flag2[i] = other.flag2[i];
        value[i] = other.value[i];
    }
}
