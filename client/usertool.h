// UserTool runs the user's own programs (editor, diff, merge, pager, browser) as argument
// vectors, never through a shell, so that a file name reaches the program as one unchanged
// argument whatever it holds. Static; the caller's thread waits for the program.
#pragma once

#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class StrBufDict;
class StrDict;

using ToolArgs = std::vector<StrBuf>;

class UserTool {
public:
    // Appends the words of a program setting, split at blanks.
    static void AddProgram(const StrPtr& text, ToolArgs& argv);

    // Whether a setting is a template: it holds '%' signs that all pair into placeholders
    // with no blank between the two signs of any pair.
    static bool IsTemplate(const StrPtr& text);

    // The template's words (double quotes, written or as %quote%, group blanks into a word),
    // each with its placeholders filled; a value never splits or joins words.
    static void ExpandTemplate(const StrPtr& text, StrDict* values, ToolArgs& argv);

    // The words of a command setting (grouped as for a template), each with the placeholders
    // that the values hold filled and any other left as written; a value never splits or joins
    // words.
    static void ExpandWords(const StrPtr& text, StrBufDict* values, ToolArgs& argv);

    // Runs argv (piped into the pager's words when they are given) with SIGINT ignored here,
    // waits, and reports a program that cannot run or ends with a non-zero status.
    static void Run(const ToolArgs& argv, const ToolArgs* pager, Error* e);

    // Starts argv and leaves it running when it has not ended within half a second;
    // returns its exit status when it has, else 0.
    static int Launch(const ToolArgs& argv, Error* e);

    // The command as a shell would need it written, for messages.
    static void Describe(const ToolArgs& argv, StrBuf& out);
};
