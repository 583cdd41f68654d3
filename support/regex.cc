/*
 * Compiles a pattern into a byte program of linked nodes and matches text against it by
 * backtracking. Regex::Compile runs the Compiler twice, to size the program and to emit it, then
 * Optimise notes shortcuts. Regex::Match hands the program to Execute, which picks start positions
 * for a Matcher, and turns the pointers found into offsets. RegexPattern chooses between this
 * engine and the plain search of RegexFixed, and applies inversion. Matching writes positions into
 * the compiled program, so one Regex runs one match at a time.
 */
#include "support/regex.h"

#include <cctype>
#include <cstring>

#include "support/error.h"

const MessageId MsgRegex::Failed = {MakeMessageCode(E_FAILED, 1, 1, 1, 742), "Regular expression error: %text%"};

namespace {

// Node opcodes. A node is the opcode, a big-endian 16-bit offset to the next
// node (0: none; BACK points backwards) and its operand.
enum Opcode : unsigned char {
    // OPEN + n starts group n and CLOSE + n ends it; the gap of ten leaves room for groups 1 to 9.
    END = 0, BOL = 1, EOL = 2, ANY = 3, ANYOF = 4, ANYBUT = 5, BRANCH = 6, BACK = 7,
    EXACTLY = 8, NOTHING = 9, STAR = 10, PLUS = 11, WORDA = 12, WORDZ = 13, OPEN = 20, CLOSE = 30,
};

constexpr unsigned char kMagic = 156;
// Bounds the program so that the distance between two nodes fits the 16-bit offset.
constexpr long kMaxProgram = 32766;
// Slot 0 is the whole match, the others are the groups.
constexpr int kSlots = Regex::MaxGroups + 1;

// What a compiled piece is known to do.
enum PieceFlags { WORST = 0, HASWIDTH = 1, SIMPLE = 2, SPSTART = 4 };

const char kMeta[] = "^$.[()|?+*\\\n";

bool IsRepeat(char c) { return c == '*' || c == '+' || c == '?'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

// The compiled program with the match positions of its last try.
class RegexProgram {
public:
    const char* startp[kSlots] = {};
    const char* endp[kSlots] = {};
    int firstChar = -1;    // every match starts with this byte
    bool anchored = false;
    int mustAt = -1;       // operand offset of a literal every match contains
    std::unique_ptr<unsigned char[]> code;
    long size = 0;
};

namespace {

int Op(const unsigned char* code, int p) { return code[p]; }
int Operand(int p) { return p + 3; }

// Offset bytes 1 and 4 mean 260 bytes ahead, or behind for BACK. Zero gives -1, the end of a
// chain.
int Next(const unsigned char* code, int p) {
    int offset = (code[p + 1] << 8) | code[p + 2];
    if (!offset) return -1;
    return Op(code, p) == BACK ? p - offset : p + offset;
}

// Two passes over the pattern: the first (code null) only sizes the program,
// the second emits it.
class Compiler {
public:
    Compiler(const char* pattern, unsigned char* code, Error* e) : parse(pattern), code(code), e(e) {}

    int Expression(bool paren, int* flags);
    long Size() const { return size; }
    bool Failed() const { return failed; }

private:
    int Branch(int* flags);
    int Piece(int* flags);
    int Atom(int* flags);
    int Class();
    int Literal(int* flags);

    int Node(int op);
    void Byte(int b);
    void Insert(int op, int operand);
    void Tail(int p, int target);
    void OperandTail(int p, int target);
    int Fail(const char* text);

    const char* parse;
    unsigned char* code;
    Error* e;
    int groups = 1;
    int at = 1;       // the magic byte comes first
    long size = 1;
    bool failed = false;
};

// Keeps the first error only; the -1 travels up through the callers, which stop parsing at once.
int Compiler::Fail(const char* text) {
    if (!failed) e->Set(MsgRegex::Failed) << text;
    failed = true;
    return -1;
}

// In the sizing pass the position is a dummy 0, which callers must not take for an error. The
// offset stays 0 until Tail links the node.
int Compiler::Node(int op) {
    size += 3;
    if (!code) return 0;
    int p = at;
    code[at++] = static_cast<unsigned char>(op);
    code[at++] = 0;
    code[at++] = 0;
    return p;
}

void Compiler::Byte(int b) {
    ++size;
    if (code) code[at++] = static_cast<unsigned char>(b);
}

// Puts a node in front of an operand already emitted.
void Compiler::Insert(int op, int operand) {
    size += 3;
    if (!code) return;
    // Offsets are relative, so links inside the moved operand stay right. The new node takes over
    // the operand's old position, which callers go on using.
    std::memmove(code + operand + 3, code + operand, size_t(at - operand));
    at += 3;
    code[operand] = static_cast<unsigned char>(op);
    code[operand + 1] = 0;
    code[operand + 2] = 0;
}

// Points the last node of the chain at p to target.
void Compiler::Tail(int p, int target) {
    if (!code) return;
    int scan = p;
    for (int next; (next = Next(code, scan)) >= 0;) scan = next;
    int offset = Op(code, scan) == BACK ? scan - target : target - scan;
    code[scan + 1] = static_cast<unsigned char>((offset >> 8) & 0xff);
    code[scan + 2] = static_cast<unsigned char>(offset & 0xff);
}

// Tail on the operand of a BRANCH; nothing for any other node.
void Compiler::OperandTail(int p, int target) {
    if (!code || Op(code, p) != BRANCH) return;
    Tail(Operand(p), target);
}

// Branches separated by '|' or a newline, in parentheses when paren is set.
int Compiler::Expression(bool paren, int* flags) {
    *flags = HASWIDTH;
    int group = 0, ret = -1;
    if (paren) {
        if (groups >= kSlots) return Fail("too many ()");
        // Numbered at the opening parenthesis, so in "((a)b)" the outer group is 1 and the inner
        // one 2.
        group = groups++;
        ret = Node(OPEN + group);
    }
    int branchFlags;
    int br = Branch(&branchFlags);
    if (br < 0) return -1;
    if (ret >= 0) Tail(ret, br);
    else ret = br;
    // One alternative that can match empty text makes the whole expression count as possibly
    // empty.
    if (!(branchFlags & HASWIDTH)) *flags &= ~HASWIDTH;
    *flags |= branchFlags & SPSTART;
    while (*parse == '|' || *parse == '\n') {
        ++parse;
        br = Branch(&branchFlags);
        if (br < 0) return -1;
        Tail(ret, br);
        if (!(branchFlags & HASWIDTH)) *flags &= ~HASWIDTH;
        *flags |= branchFlags & SPSTART;
    }
    int ender = Node(paren ? CLOSE + group : END);
    Tail(ret, ender);
    // The contents of each alternative end at the same node as the chain, so whichever one matches
    // goes on behind the group. The loop follows emitted links, hence the test for code.
    if (code)
        for (int b = ret; b >= 0; b = Next(code, b)) OperandTail(b, ender);
    if (paren && *parse++ != ')') return Fail("unmatched ()");
    if (!paren && *parse) return Fail(*parse == ')' ? "junk on end" : "internal urp");
    return ret;
}

int Compiler::Branch(int* flags) {
    *flags = WORST;
    int ret = Node(BRANCH);
    int chain = -1;
    while (*parse && *parse != '|' && *parse != ')' && *parse != '\n') {
        int pieceFlags;
        int latest = Piece(&pieceFlags);
        if (latest < 0) return -1;
        *flags |= pieceFlags & HASWIDTH;
        if (chain < 0) *flags |= pieceFlags & SPSTART;
        else Tail(chain, latest);
        chain = latest;
    }
    // An empty alternative, as in "a|", still needs an operand to step into.
    if (chain < 0) Node(NOTHING);
    return ret;
}

// An atom and its repetition. '*' and '+' of one character become STAR and
// PLUS; of anything else, loops of BRANCH, BACK and NOTHING.
int Compiler::Piece(int* flags) {
    int atomFlags;
    int ret = Atom(&atomFlags);
    if (ret < 0) return -1;
    char op = *parse;
    if (!IsRepeat(op)) {
        *flags = atomFlags;
        return ret;
    }
    // A loop over an empty match would never advance through the text; '?' tries its operand just
    // once and is allowed.
    if (!(atomFlags & HASWIDTH) && op != '?') return Fail("*+ operand could be empty");
    *flags = op != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);
    if (op == '*' && (atomFlags & SIMPLE)) {
        Insert(STAR, ret);
    } else if (op == '*') {
        // The operand first, then back to the loop; or nothing.
        Insert(BRANCH, ret);
        // Builds BRANCH x BACK BRANCH NOTHING: x runs on to BACK, BACK returns to the first
        // BRANCH, and the second BRANCH leaves the loop through NOTHING. The order matters: x has
        // to end in BACK before the next call can point that BACK at ret.
        OperandTail(ret, Node(BACK));
        OperandTail(ret, ret);
        Tail(ret, Node(BRANCH));
        Tail(ret, Node(NOTHING));
    } else if (op == '+' && (atomFlags & SIMPLE)) {
        Insert(PLUS, ret);
    } else if (op == '+') {
        // Builds x BRANCH BACK BRANCH NOTHING: x stands first and so is matched once, then the
        // first BRANCH goes back to x and the second leaves.
        int next = Node(BRANCH);
        Tail(ret, next);
        Tail(Node(BACK), ret);
        Tail(next, Node(BRANCH));
        Tail(ret, Node(NOTHING));
    } else {
        // Builds BRANCH x BRANCH NOTHING, with both ways meeting at NOTHING.
        Insert(BRANCH, ret);
        Tail(ret, Node(BRANCH));
        int next = Node(NOTHING);
        Tail(ret, next);
        OperandTail(ret, next);
    }
    ++parse;
    if (IsRepeat(*parse)) return Fail("nested *?+");
    return ret;
}

int Compiler::Atom(int* flags) {
    *flags = WORST;
    char c = *parse++;
    switch (c) {
    case '^': return Node(BOL);
    case '$': return Node(EOL);
    case '.':
        *flags |= HASWIDTH | SIMPLE;
        return Node(ANY);
    case '[':
        *flags |= HASWIDTH | SIMPLE;
        return Class();
    case '(': {
        int inner;
        int ret = Expression(true, &inner);
        if (ret < 0) return -1;
        *flags |= inner & (HASWIDTH | SPSTART);
        return ret;
    }
    case '\0': case '|': case '\n': case ')':
        return Fail("internal urp");
    case '?': case '+': case '*':
        return Fail("?+* follows nothing");
    case '\\':
        if (!*parse) return Fail("trailing \\");
        if (*parse == '<' || *parse == '>') return Node(*parse++ == '<' ? WORDA : WORDZ);
        {
            // Any other escaped character stands for itself: "\." matches a dot, and a backslash
            // before the letter n matches that letter.
            int ret = Node(EXACTLY);
            Byte(*parse++);
            Byte(0);
            *flags |= HASWIDTH | SIMPLE;
            return ret;
        }
    default:
        --parse;
        return Literal(flags);
    }
}

// A bracket class: ']' or '-' first is a member, a-z a range by byte value,
// '-' before ']' a member.
int Compiler::Class() {
    int ret;
    if (*parse == '^') {
        ret = Node(ANYBUT);
        ++parse;
    } else {
        ret = Node(ANYOF);
    }
    if (*parse == ']' || *parse == '-') Byte(*parse++);
    while (*parse && *parse != ']') {
        if (*parse != '-') {
            Byte(*parse++);
            continue;
        }
        ++parse;
        if (*parse == ']' || !*parse) {
            Byte('-');
            continue;
        }
        // The start of the range was already emitted as a plain member, so filling begins one
        // above it: "a-d" adds b, c and d. "a-a" adds nothing and passes, as from equals to + 1;
        // "c-a" fails.
        int from = static_cast<unsigned char>(parse[-2]) + 1;
        int to = static_cast<unsigned char>(*parse);
        if (from > to + 1) return Fail("invalid [] range");
        for (; from <= to; ++from) Byte(from);
        ++parse;
    }
    Byte(0);
    if (*parse != ']') return Fail("unmatched []");
    ++parse;
    return ret;
}

// A run of plain characters; before a repetition the last one stands alone,
// so that the operator applies to it only.
int Compiler::Literal(int* flags) {
    int len = int(std::strcspn(parse, kMeta));
    if (len <= 0) return Fail("internal urp");
    if (len > 1 && IsRepeat(parse[len])) --len;
    *flags |= HASWIDTH;
    if (len == 1) *flags |= SIMPLE;
    int ret = Node(EXACTLY);
    for (int i = 0; i < len; ++i) Byte(*parse++);
    Byte(0);
    return ret;
}

// Runs a program over one text.
class Matcher {
public:
    Matcher(RegexProgram& prog, const char* text, Error* e) : prog(prog), code(prog.code.get()), bol(text), e(e) {}

    bool Try(const char* at);
    bool Failed() const { return failed; }

private:
    bool Nodes(int p);
    int Repeat(int p);
    bool Fail(const char* text) {
        if (!failed) e->Set(MsgRegex::Failed) << text;
        failed = true;
        return false;
    }

    RegexProgram& prog;
    const unsigned char* code;
    const char* bol;
    const char* input = nullptr;
    Error* e;
    bool failed = false;
};

bool Matcher::Try(const char* at) {
    input = at;
    // Nodes fills only empty group slots, so leftovers of an earlier try would stick.
    for (int i = 0; i < kSlots; ++i) prog.startp[i] = prog.endp[i] = nullptr;
    if (!Nodes(1)) return false;
    prog.startp[0] = at;
    prog.endp[0] = input;
    return true;
}

// Takes as many characters as the one-character node at p accepts, moves input past them and
// returns the count. The caller sets input back for shorter tries.
int Matcher::Repeat(int p) {
    const char* scan = input;
    const char* operand = reinterpret_cast<const char*>(code + Operand(p));
    switch (Op(code, p)) {
    // '.' accepts a newline too, so it runs to the end of the text.
    case ANY: scan += std::strlen(scan); break;
    case EXACTLY: while (*scan && *scan == *operand) ++scan; break;
    case ANYOF: while (*scan && std::strchr(operand, *scan)) ++scan; break;
    case ANYBUT: while (*scan && !std::strchr(operand, *scan)) ++scan; break;
    default: Fail("internal foulup"); return 0;
    }
    int count = int(scan - input);
    input = scan;
    return count;
}

// True means that the pattern matched from p through to END, with input left at the end of the
// match. Plain nodes are followed in the loop; the method calls itself for choices and
// repetitions, where it may have to come back, and for groups, to record them afterwards. On
// false, input may have moved, so whoever tries again restores it.
bool Matcher::Nodes(int p) {
    for (int scan = p; scan >= 0;) {
        if (failed) return false;
        int next = Next(code, scan);
        int op = Op(code, scan);
        const char* operand = reinterpret_cast<const char*>(code + Operand(scan));
        switch (op) {
        case BOL: if (input != bol) return false; break;
        case EOL: if (*input) return false; break;
        case WORDA:
            // The character before is read only past the start of the text.
            if (!IsWordChar(*input) || (input != bol && IsWordChar(input[-1]))) return false;
            break;
        case WORDZ: if (*input && IsWordChar(*input)) return false; break;
        case ANY:
            if (!*input) return false;
            ++input;
            break;
        case EXACTLY: {
            size_t len = std::strlen(operand);
            if (*operand != *input || std::strncmp(operand, input, len) != 0) return false;
            input += len;
            break;
        }
        case ANYOF:
            // strchr also finds the terminating zero, so the end of the text has to be ruled out
            // first.
            if (!*input || !std::strchr(operand, *input)) return false;
            ++input;
            break;
        case ANYBUT:
            if (!*input || std::strchr(operand, *input)) return false;
            ++input;
            break;
        case NOTHING: case BACK: break;
        case BRANCH:
            if (next < 0 || Op(code, next) != BRANCH) {
                next = Operand(scan);  // one choice: no need to come back
                break;
            }
            // Alternatives are tried in written order and the first that lets the rest match wins:
            // "a|ab" finds "a" in "ab".
            for (; scan >= 0 && Op(code, scan) == BRANCH; scan = Next(code, scan)) {
                const char* save = input;
                if (Nodes(Operand(scan))) return true;
                input = save;
            }
            return false;
        case STAR: case PLUS: {
            // Greedy, giving back one character at a time; when a literal
            // follows, only where its first character is next.
            int nextChar = next >= 0 && Op(code, next) == EXACTLY ? code[Operand(next)] : -1;
            int least = op == STAR ? 0 : 1;
            const char* save = input;
            // "a*ab" on "aaab": Repeat takes 3, but 'b' is next there and not 'a', so that count
            // is skipped; with 2 taken, "ab" follows and matches.
            for (int n = Repeat(Operand(scan)); n >= least; --n) {
                input = save + n;
                if ((nextChar < 0 || *input == char(nextChar)) && Nodes(next)) return true;
                if (failed) return false;
            }
            return false;
        }
        case END: return true;
        default:
            if (op > OPEN && op <= OPEN + Regex::MaxGroups) {
                // The rest is matched first and the position stored on the way back. The last
                // round of a repeated group thus stores first, and earlier rounds find the slot
                // taken: "(a|b)*" on "ab" leaves "b" in group 1.
                const char* save = input;
                if (!Nodes(next)) return false;
                if (!prog.startp[op - OPEN]) prog.startp[op - OPEN] = save;
                return true;
            }
            if (op > CLOSE && op <= CLOSE + Regex::MaxGroups) {
                const char* save = input;
                if (!Nodes(next)) return false;
                if (!prog.endp[op - CLOSE]) prog.endp[op - CLOSE] = save;
                return true;
            }
            return Fail("memory corruption");
        }
        scan = next;
    }
    return Fail("corrupted pointers");
}

// The shortcuts of a single-branch expression: its first character, its
// anchor, and the longest literal that a leading repetition makes worth
// looking for first.
void Optimise(RegexProgram& prog, int flags) {
    const unsigned char* code = prog.code.get();
    int scan = 1;
    // Node 1 is the first BRANCH; unless END follows it directly there are several alternatives,
    // and a shortcut taken from one need not hold for the others.
    if (Next(code, scan) < 0 || Op(code, Next(code, scan)) != END) return;
    scan = Operand(scan);
    if (Op(code, scan) == EXACTLY) prog.firstChar = code[Operand(scan)];
    else if (Op(code, scan) == BOL) prog.anchored = true;
    if (!(flags & SPSTART)) return;
    size_t longest = 0;
    // Next steps over the contents of groups and loops, so only literals that a match cannot do
    // without are seen. Ties go to the later one: "a*bc.de" picks "de".
    for (; scan >= 0; scan = Next(code, scan)) {
        if (Op(code, scan) != EXACTLY) continue;
        size_t len = std::strlen(reinterpret_cast<const char*>(code + Operand(scan)));
        if (len >= longest) {
            longest = len;
            prog.mustAt = Operand(scan);
        }
    }
}

bool Execute(RegexProgram* prog, const char* text, Error* e) {
    if (!prog || !text) {
        e->Set(MsgRegex::Failed) << "Null parameter";
        return false;
    }
    if (prog->code[0] != kMagic) {
        e->Set(MsgRegex::Failed) << "corrupted program";
        return false;
    }
    // One search for the needed literal saves a try at each position when it is absent.
    if (prog->mustAt >= 0 && !std::strstr(text, reinterpret_cast<const char*>(prog->code.get() + prog->mustAt)))
        return false;
    Matcher m(*prog, text, e);
    if (prog->anchored) return m.Try(text);
    if (prog->firstChar >= 0) {
        for (const char* s = text; (s = std::strchr(s, prog->firstChar)) != nullptr; ++s) {
            if (m.Try(s)) return true;
            if (m.Failed()) return false;
        }
        return false;
    }
    const char* s = text;
    // The loop also tries the terminating zero, so "$" can match emptily at the end.
    do {
        if (m.Try(s)) return true;
        if (m.Failed()) return false;
    } while (*s++);
    return false;
}

// Works byte by byte in place, so length and offsets stay the same.
void UpperCase(StrBuf& text) {
    char* p = text.Value();
    for (int i = 0; i < text.Length(); ++i) p[i] = char(std::toupper(static_cast<unsigned char>(p[i])));
}

}  // namespace

// ------------------------------------------------------------------ RegexFixed

void RegexFixed::Compile(const char* text, Error*) { pattern.Set(text ? text : ""); }

// Without case, both sides compare as upper case; an empty pattern then
// finds nothing.
bool RegexFixed::Match(const char* text, Error*) {
    const char* found = nullptr;
    if (!(flags & RegexIgnoreCase)) {
        found = std::strstr(text, pattern.Text());
    } else if (pattern.Length()) {
        for (const char* s = text; *s && !found; ++s) {
            int i = 0;
            // The end of the text stops this by itself: its zero differs from the pattern
            // character, which is not zero here.
            while (pattern[i] && std::toupper(static_cast<unsigned char>(s[i])) ==
                                     std::toupper(static_cast<unsigned char>(pattern[i])))
                ++i;
            if (!pattern[i]) found = s;
        }
    }
    if (!found) return false;
    start = found - text;
    end = start + pattern.Length();
    return true;
}

// ----------------------------------------------------------------------- Regex

Regex::Regex(int flags) : flags(flags) {}

// Defined where RegexProgram is complete, which the owning pointer needs to delete it.
Regex::~Regex() = default;

void Regex::Compile(const char* text, Error* e) {
    // Dropped first, so a failed compile leaves no program, and Match reports an error rather than
    // using the old pattern.
    program.reset();
    lastText = nullptr;
    if (!text) {
        e->Set(MsgRegex::Failed) << "NULL argument";
        return;
    }
    pattern.Set(text);
    // Match raises the text in the same way. Ranges change too: "[a-z]" becomes "[A-Z]".
    if (flags & RegexIgnoreCase) UpperCase(pattern);

    Compiler sizing(pattern.Text(), nullptr, e);
    int topFlags;
    if (sizing.Expression(false, &topFlags) < 0) return;
    if (sizing.Size() > kMaxProgram) {
        e->Set(MsgRegex::Failed) << "regexp too big";
        return;
    }
    auto prog = std::make_unique<RegexProgram>();
    prog->size = sizing.Size();
    prog->code.reset(new (std::nothrow) unsigned char[size_t(prog->size)]);
    if (!prog->code) {
        e->Set(MsgRegex::Failed) << "out of space";
        return;
    }
    prog->code[0] = kMagic;
    // A fresh Compiler starts again at the head of the pattern with group 1. It has to take the
    // same path as the sizing pass, because the buffer is exactly as long as counted there.
    Compiler emit(pattern.Text(), prog->code.get(), e);
    if (emit.Expression(false, &topFlags) < 0) return;
    Optimise(*prog, topFlags);
    program = std::move(prog);
}

bool Regex::Match(const char* text, Error* e) {
    lastText = nullptr;
    if (!program || !text) return Execute(nullptr, text, e);
    StrBuf upper;
    const char* subject = text;
    if (flags & RegexIgnoreCase) {
        upper.Set(text);
        UpperCase(upper);
        subject = upper.Text();
    }
    bool found = Execute(program.get(), subject, e);
    // Offsets are kept against the text that was matched and read against it.
    if (found) {
        // The pointers may refer to `upper`, which ends with this call, so they become offsets
        // now. These fit the caller's text too, as upper-casing moves no byte.
        for (int i = 0; i < kSlots; ++i) {
            offsets[0][i] = program->startp[i] ? program->startp[i] - subject : -1;
            offsets[1][i] = program->endp[i] ? program->endp[i] - subject : -1;
        }
        lastText = text;
    }
    return found;
}

// Besides a bad index or no match, -1 stands for a group that took no part in the match.
int64_t Regex::GroupStart(int n) const {
    if (!lastText || n < 0 || n >= kSlots) return -1;
    return offsets[0][n];
}

int64_t Regex::GroupEnd(int n) const {
    if (!lastText || n < 0 || n >= kSlots) return -1;
    return offsets[1][n];
}

// ---------------------------------------------------------------- RegexPattern

void RegexPattern::Compile(const char* pattern, Error* e) {
    if (flags & RegexFixedString) matcher = std::make_unique<RegexFixed>(flags);
    else matcher = std::make_unique<Regex>(flags);
    matcher->Compile(pattern, e);
}

bool RegexPattern::Match(const char* text, Error* e) {
    if (!matcher) {
        e->Set(MsgRegex::Failed) << "Null parameter";
        return false;
    }
    bool found = matcher->Match(text, e);
    // Tested before the inversion, which would otherwise turn a failed run into a match.
    if (e->Test()) return false;
    return (flags & RegexInverted) ? !found : found;
}

// An inverted match has no place in the text, so its range is reported as 0 to 0.
int64_t RegexPattern::MatchStart() const {
    return matcher && !(flags & RegexInverted) ? matcher->MatchStart() : 0;
}

int64_t RegexPattern::MatchEnd() const {
    return matcher && !(flags & RegexInverted) ? matcher->MatchEnd() : 0;
}
