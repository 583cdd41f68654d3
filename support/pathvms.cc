/*
 * Takes device:[dir]file paths apart into a Parts record, edits the record and writes it back as
 * text. Split and Join are the two ends of that route: the setters start from the split root,
 * change its levels, put in the new file name and join. GoUp drops one element the same way, while
 * MakeRelative only reads and appends its answer with '/' as separator. ApplyDirectory holds the
 * rules for directory parts, for the root and for local syntax alike.
 */
#include "support/pathvms.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr const char* kTopDirectory = "000000";

// The result has at least one element, so back() on it is valid: "a//b" gives "a", "", "b", and an
// empty text gives one empty string.
std::vector<std::string> SplitOn(const std::string& text, char sep)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = text.find(sep, at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    out.push_back(text.substr(at));
    return out;
}

bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// A file name without a '.' gets one: "f" is written "f.".
std::string FileName(const std::string& name)
{
    if (name.empty() || name.find('.') != std::string::npos)
        return name;
    return name + ".";
}

bool IsUpStep(const std::string& token)
{
    return !token.empty() && token.find_first_not_of('-') == std::string::npos;
}

// Applies a written directory part to `levels`: "[-...]" climbs one level per '-',
// "[.x]" descends, any other replaces the levels.
void ApplyDirectory(const std::string& dir, std::vector<std::string>* levels)
{
    // With levels {a, b}, "-.x" gives {a, x}, ".x" gives {a, b, x}, "x" gives {x}, and "000000"
    // leaves none.
    bool relative = !dir.empty() && (dir[0] == '-' || dir[0] == '.');
    if (!relative)
        levels->clear();
    for (const std::string& token : SplitOn(dir, '.')) {
        if (IsUpStep(token)) {
            for (size_t i = 0; i < token.size() && !levels->empty(); ++i)
                levels->pop_back();
        } else if (!token.empty() && !SameName(token, kTopDirectory)) {
            levels->push_back(token);
        }
    }
}

} // namespace

PathVMS::Parts PathVMS::Split(const StrPtr& path)
{
    Parts parts;
    std::string text(path.Text(), size_t(path.Length()));
    size_t open = text.find('[');
    size_t close = open == std::string::npos ? open : text.find(']', open);
    // Without a closed bracket pair no directory is written; the text is cut after its last ':',
    // or is all file name when it has none.
    if (close == std::string::npos) {
        size_t colon = text.rfind(':');
        size_t cut = colon == std::string::npos ? 0 : colon + 1;
        parts.device = text.substr(0, cut);
        parts.file = text.substr(cut);
        return parts;
    }
    parts.device = text.substr(0, open);
    parts.hasDirectory = true;
    ApplyDirectory(text.substr(open + 1, close - open - 1), &parts.levels);
    parts.file = text.substr(close + 1);
    return parts;
}

void PathVMS::Join(const Parts& parts)
{
    std::string text = parts.device;
    if (!parts.levels.empty()) {
        text += '[';
        for (size_t i = 0; i < parts.levels.size(); ++i)
            text += (i ? "." : "") + parts.levels[i];
        text += ']';
    } else if (parts.hasDirectory) {
        // The levels are gone but a directory was written, as after GoUp on "d:[a]f" has run
        // twice: the top is spelled out, giving "d:[000000]".
        text += std::string("[") + kTopDirectory + "]";
    }
    text += parts.file;
    Set(text.c_str(), int(text.size()));
}

// Root "d:[a]" and "b/c" give "d:[a.b]c."; the root's own file name is replaced. A trailing '/'
// leaves the file name empty.
void PathVMS::SetFromCanonical(const StrPtr& root, const StrPtr& canonical)
{
    Parts parts = Split(root);
    std::vector<std::string> components = SplitOn(std::string(canonical.Text(), size_t(canonical.Length())), '/');
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        if (components[i].empty())
            continue;
        parts.levels.push_back(components[i]);
        parts.hasDirectory = true;
    }
    parts.file = FileName(components.back());
    Join(parts);
}

void PathVMS::SetFromLocal(const StrPtr& root, const StrPtr& local)
{
    // A ':' marks a full path, which is taken as it is, without the root.
    if (std::memchr(local.Text(), ':', size_t(local.Length()))) {
        StrBuf copy(local);
        Set(&copy);
        return;
    }
    Parts parts = Split(root);
    std::string text(local.Text(), size_t(local.Length()));
    size_t open = text.find('[');
    size_t close = open == std::string::npos ? open : text.find(']', open);
    std::string file = text;
    // Only a bracket at the very start counts as a directory; otherwise the whole text is the file
    // name.
    if (open == 0 && close != std::string::npos) {
        ApplyDirectory(text.substr(1, close - 1), &parts.levels);
        parts.hasDirectory = true;
        file = text.substr(close + 1);
    }
    parts.file = FileName(file);
    Join(parts);
}

// Root "d:[a]" and path "D:[A.b]f." append "/b/f". The buffer is not cleared first, and nothing is
// appended when the result is false.
bool PathVMS::MakeRelative(const StrPtr& root, StrBuf* out)
{
    Parts mine = Split(*this), base = Split(root);
    if (!SameName(mine.device, base.device) || base.levels.size() > mine.levels.size())
        return false;
    for (size_t i = 0; i < base.levels.size(); ++i)
        if (!SameName(base.levels[i], mine.levels[i]))
            return false;
    for (size_t i = base.levels.size(); i < mine.levels.size(); ++i)
        out->Append("/", 1), out->Append(mine.levels[i].c_str());
    std::string file = mine.file;
    // Undoes FileName: only a sole dot at the end goes, so "f." becomes "f" but "f.x." stays.
    if (file.size() > 1 && file.back() == '.' && file.find('.') == file.size() - 1)
        file.pop_back();
    if (!file.empty())
        out->Append("/", 1), out->Append(file.c_str());
    return true;
}

// Removes the file name if there is one, else the deepest level. At the top it returns false with
// the path unchanged and `last` empty.
bool PathVMS::GoUp(StrBuf* last)
{
    if (last)
        last->Clear();
    Parts parts = Split(*this);
    std::string removed;
    if (!parts.file.empty()) {
        removed.swap(parts.file);
    } else if (!parts.levels.empty()) {
        removed = parts.levels.back();
        parts.levels.pop_back();
    } else {
        return false;
    }
    if (last)
        last->Set(removed.c_str(), int(removed.size()));
    Join(parts);
    return true;
}
