// IgnoreMatcher: decides whether a local file or directory is ignored by the rules of the
// ignore files that a list names, and says which rule decided. It caches every ignore file
// it reads for its life and reuses the rule list between files of one directory. One thread.
#pragma once

#include <memory>

#include "map/ignoretable.h"
#include "support/strbuf.h"
#include "support/vararray.h"

class IgnoreMatcher {
public:
    IgnoreMatcher() = default;
    IgnoreMatcher(const IgnoreMatcher&) = delete;
    IgnoreMatcher& operator=(const IgnoreMatcher&) = delete;
    ~IgnoreMatcher();

    // 1 when the file (or directory) is to be ignored; why, when given, receives
    // "ignore-file:line:rule" of the deciding rule.
    int Reject(const StrPtr& path, const StrPtr& ignoreList, const StrPtr* configName, StrBuf* why);
    int RejectDir(const StrPtr& path, const StrPtr& ignoreList, const StrPtr* configName, StrBuf* why);
    int ListRules(const StrPtr& path, const StrPtr& ignoreList, const StrPtr* configName, StrArray* out);
    int ListIgnoreFiles(const StrPtr& ignoreList, bool withSlash, bool withoutSlash, StrArray* out);

    // The pattern texts of one rule line found in directory dir, markers included.
    static void CompileRule(const StrPtr& line, const StrPtr& dir, int lineNumber, StrArray* out);

private:
    void Build(const StrPtr& path, const StrPtr& ignoreList, const StrPtr* configName);
    bool ReuseForSameOrHigher(const StrPtr& d);
    bool ReuseForLower(const StrPtr& d);
    void Rebuild(const StrPtr& d);
    int Match(const StrPtr& path, bool isDir, StrBuf* why);
    void ParseList(const StrPtr& list);
    void AddDefaults();
    IgnoreEntry* Lookup(const StrPtr& file, const StrPtr& dir);
    static void ReadIgnoreFile(const StrPtr& file, const StrPtr& dir, IgnoreArray* into);
    void PrintRules() const;

    IgnoreTable table;
    std::unique_ptr<IgnorePtrArray> rules;
    std::unique_ptr<IgnoreArray> defaultRules;
    StrBuf lastDir;
    StrBuf lastFoundDir;
    StrBuf configName;
    bool hasConfig = false;
    StrArray ignoreFiles;
    StrBuf lastList;
    bool listParsed = false;
    int bareNames = 0;
};
