// Pattern matching: RegexPattern holds the flags and one matcher, RegexFixed
// finds a fixed string, Regex compiles a regular expression into a node
// program and matches it by backtracking. A matcher belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "support/strbuf.h"

class Error;
struct MessageId;

struct MsgRegex {
    static const MessageId Failed;  // "Regular expression error: %text%"
};

enum RegexFlags {
    RegexFixedString = 0x01,
    RegexInverted = 0x10,      // a match reports failure and the reverse
    RegexIgnoreCase = 0x20,
};

class RegexBase {
public:
    virtual ~RegexBase() = default;
    virtual void Compile(const char* pattern, Error* e) = 0;
    virtual bool Match(const char* text, Error* e) = 0;
    virtual int64_t MatchStart() const = 0;
    virtual int64_t MatchEnd() const = 0;
};

class RegexFixed : public RegexBase {
public:
    explicit RegexFixed(int flags) : flags(flags) {}
    void Compile(const char* pattern, Error* e) override;
    bool Match(const char* text, Error* e) override;
    int64_t MatchStart() const override { return start; }
    int64_t MatchEnd() const override { return end; }

private:
    StrBuf pattern;
    int flags;
    int64_t start = 0;
    int64_t end = 0;
};

class RegexProgram;

class Regex : public RegexBase {
public:
    static constexpr int MaxGroups = 9;

    explicit Regex(int flags);
    ~Regex() override;
    void Compile(const char* pattern, Error* e) override;
    bool Match(const char* text, Error* e) override;
    int64_t MatchStart() const override { return GroupStart(0); }
    int64_t MatchEnd() const override { return GroupEnd(0); }
    // Offsets of group n (0 the whole match, 1 to 9 the groups in the order
    // of their opening parenthesis) in the last text; -1 when it took no part.
    int64_t GroupStart(int n) const;
    int64_t GroupEnd(int n) const;

private:
    StrBuf pattern;
    int flags;
    std::unique_ptr<RegexProgram> program;
    const char* lastText = nullptr;
    int64_t offsets[2][MaxGroups + 1] = {};
};

class RegexPattern {
public:
    explicit RegexPattern(int flags) : flags(flags) {}
    void Compile(const char* pattern, Error* e);
    bool Match(const char* text, Error* e);
    int64_t MatchStart() const;
    int64_t MatchEnd() const;
    RegexBase* Matcher() const { return matcher.get(); }

private:
    std::unique_ptr<RegexBase> matcher;
    int flags;
};
