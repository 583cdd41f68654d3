// The interactive dialogues of the merge family: the user picks the result by answer words,
// with diffs, editing and the merge program on the way.
#include <cstring>

#include "client/clientfilemsgs.h"
#include "client/clientmerge.h"
#include "client/clientmergemsgs.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "support/filesys.h"

namespace {

// Shown for ? or h in the two-way dialogue. PrintHelp is given no count, so the closing nullptr
// must stay last. The words listed are matched one by one in ClientMerge2::Resolve, so an answer
// added here needs a branch there.
const char* const kHelp2[] = {
    "Two-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "",
    "    Diff:",
    "            d               Diff their file against yours->",
    "",
    "    Edit:",
    "            et              Edit their file (read/write).",
    "            ey              Edit your file (read/write).",
    "",
    "    Misc:",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    nullptr,
};

// The three-way counterpart, with the same nullptr ending; its words are those that
// ClientMerge3::Resolve matches.
const char* const kHelp3[] = {
    "Three-way merge options:",
    "",
    "    Accept:",
    "            at              Keep only changes to their file.",
    "            ay              Keep only changes to your file.",
    "            am              Keep merged file.",
    "            ae              Keep merged and edited file.",
    "            a               Keep autoselected file.",
    "",
    "    Diff:",
    "            dt              See their changes alone.",
    "            dy              See your changes alone.",
    "            dm              See merged changes.",
    "            d               Diff your file against merged file.",
    "",
    "    Edit:",
    "            et              Edit their file (read only).",
    "            ey              Edit your file (read/write).",
    "            e               Edit merged file (read/write).",
    "",
    "    Misc:",
    "            m               Run '$TQMERGE base theirs yours merged'.",
    "            s               Skip this file.",
    "            h               Print this help message.",
    "            ^C              Quit the resolve operation.",
    "",
    "The autoselected 'accept' option is shown in []'s on the prompt.",
    "",
    nullptr,
};

// Looks only at the low four bits of the type, so 0x101 counts like 1 and gives true. A null file
// counts as 0 and is not text.
bool TextLike(FileSys* f)
{
    int low = f ? f->GetType() & 0xf : 0;
    return low == 1 || low == 12 || low == 14 || low == 15;
}

// The word that an empty answer stands for. An edit suggestion gives "e" while marker lines
// remain, so that pressing Enter opens the editor again instead of accepting them, and "ae" once
// they are gone. Every status without a case of its own falls to "s".
const char* DefaultOf(int suggestion, bool marked)
{
    switch (suggestion) {
    case MergeTheirs: return "at";
    case MergeYours: return "ay";
    case MergeMerged: return "am";
    case MergeEdit: return marked ? "e" : "ae";
    default: return "s";
    }
}

// The prompt's "[%mergeDefault%]" is an optional section to the formatter, which drops its
// brackets; the help promises the default in brackets, so the argument brings its own.
StrBuf Bracketed(const char* word)
{
    StrBuf out;
    // An empty word stays empty, so a prompt without a default shows no bare "[]"; "at" becomes
    // "[at]".
    if (*word)
        out << "[" << word << "]";
    return out;
}

} // namespace

// Builds the question as an Error only to use its formatter; `question` itself is never tested.
// The result reflects `e` as a whole, so an error already set on entry also makes it false.
bool ClientMerge::AskQuestion(const MessageId& id, const char* arg, StrBuf* answer, Error* e)
{
    Error question;
    question.Set(id);
    if (arg)
        question << arg;
    StrBuf text;
    question.Format(&text, 0);
    ui->Ask(text, answer, 0, e);
    return !e->Test();
}

// A one-letter word needs an answer of exactly that letter, while a two-letter word needs only its
// first two characters: "at" and "atx" both match "at", but neither matches "a". This keeps "d"
// apart from "dt" whatever the order of the tests. Words longer than two letters would be compared
// by their first two only.
bool ClientMerge::Matches(const StrBuf& answer, const char* word)
{
    int n = int(std::strlen(word));
    if (n == 1)
        return answer.Length() == 1 && answer.Text()[0] == word[0];
    return answer.Length() >= 2 && std::strncmp(answer.Text(), word, 2) == 0;
}

bool ClientMerge::Confirm(const MessageId& id)
{
    for (;;) {
        StrBuf answer;
        Error e;
        // A question that cannot be asked counts as a no, and its error stays in this local `e`.
        // The calling dialogue then goes round again and meets a lasting failure in its own
        // AskQuestion.
        if (!AskQuestion(id, nullptr, &answer, &e))
            return false;
        char c = answer.Length() ? answer.Text()[0] : 0;
        if (c == 'y' || c == 'Y')
            return true;
        if (c == 'n' || c == 'N')
            return false;
    }
}

void ClientMerge::ShowAndClear(Error* e)
{
    if (!e->Test())
        return;
    ui->ReportMessage(e);
    e->Clear();
}

// Editing in a dialogue leaves the merge's files as they were meant to be: a temporary one
// still goes with the merge, and the workspace file is not the interface's kept edit file,
// which a later message would remove.
void ClientMerge::Edit(FileSys* f, Error* e)
{
    if (!f) {
        e->Set(MsgClientFiles::ErrorOpening);
        return;
    }
    // Noted before the edit so that the mark is put back only on a file that had it. Marking a
    // file that lacked it, such as the user's own, would have it deleted on close.
    bool temporary = f->IsDeleteOnClose();
    ui->EditFile(f, e);
    if (temporary)
        f->DeleteOnClose();
    ui->ForgetKeptEditFile(*f->Path());
}

int ClientMerge2::Resolve(Error* e)
{
    int suggestion = AutoResolve(MergeForce);
    // Any suggestion other than theirs or yours leaves no default. An empty answer then stays
    // empty, matches no word and ends as UnknownFlag, after which the question is asked again.
    const char* byDefault = suggestion == MergeTheirs ? "at" : suggestion == MergeYours ? "ay" : "";
    const MessageId& prompt = TextLike(yours.get()) && TextLike(theirs.get()) ? MsgClientMerge::Prompt2Text
                                                                             : MsgClientMerge::Prompt2Binary;
    for (;;) {
        StrBuf answer;
        if (!AskQuestion(prompt, Bracketed(byDefault).Text(), &answer, e))
            return MergeNone;
        if (answer.IsEmpty())
            answer.Set(byDefault);
        // Separate from `e`: a failed diff or edit is shown and the dialogue goes on, whereas a
        // failure to ask lands in `e` and ends it with MergeNone.
        Error failed;
        if (Matches(answer, "at"))
            return MergeTheirs;
        if (Matches(answer, "ay"))
            return MergeYours;
        if (Matches(answer, "s"))
            return MergeSkip;
        if (Matches(answer, "d"))
            ui->ShowDiff(theirs.get(), yours.get(), 1, nullptr, &failed);
        else if (Matches(answer, "et"))
            Edit(theirs.get(), &failed);
        else if (Matches(answer, "ey"))
            Edit(yours.get(), &failed);
        else if (Matches(answer, "?") || Matches(answer, "h"))
            ui->PrintHelp(kHelp2);
        else
            failed.Set(MsgClientMerge::UnknownFlag);
        ShowAndClear(&failed);
    }
}

void ClientMerge3::ShowDiff(FileSys* a, FileSys* b, Error* e)
{
    ui->ShowDiff(a, b, 1, diffFlags.Text(), e);
}

// After the user changed the result: what it now is decides the suggestion; leftover marker
// lines keep the answer "e" the default.
int ClientMerge3::Reclassify(int hadMarkers, bool* markerFlag)
{
    // Works from the files as they are now, so it must run after the change. Marker lines are
    // searched for only when the merge had some and the result still counts as an edit; in the
    // other cases the flag is cleared.
    int now = ClassifyResult();
    if (hadMarkers && now == MergeEdit) {
        *markerFlag = FindMarkers();
        return MergeEdit;
    }
    *markerFlag = false;
    // A result classed as yours is still suggested as an edit, so the default becomes "ae" rather
    // than "ay".
    return now == MergeYours ? MergeEdit : now;
}

// Starts from what a forced automatic resolve would choose and loops until an answer settles the
// status. Only "e" and "m" can change the suggestion, as they work on the result file. A refused
// confirmation leaves `failed` empty, so ShowAndClear does nothing and the prompt returns.
int ClientMerge3::Resolve(Error* e)
{
    int suggestion = AutoResolve(MergeForce);
    bool marked = markers > 0;
    for (;;) {
        StrBuf answer;
        const char* byDefault = DefaultOf(suggestion, marked);
        if (!AskQuestion(MsgClientMerge::Prompt3, Bracketed(byDefault).Text(), &answer, e))
            return MergeNone;
        if (answer.IsEmpty())
            answer.Set(byDefault);
        Error failed;
        // A plain "a" on an edit suggestion takes the same path as "ae", so it cannot get past the
        // question about leftover markers.
        bool acceptEdit = Matches(answer, "ae") || (Matches(answer, "a") && suggestion == MergeEdit);
        if (acceptEdit) {
            if (!marked || Confirm(MsgClientMerge::ConfirmMarkers))
                return MergeEdit;
        } else if (Matches(answer, "a")) {
            return suggestion;
        } else if (Matches(answer, "am")) {
            // Merged and edit are reported to the server differently, so calling a result merged
            // when an edit is suggested needs a confirmation.
            if (suggestion != MergeEdit || Confirm(MsgClientMerge::ConfirmMerge))
                return MergeMerged;
        } else if (Matches(answer, "at")) {
            // Asks only when taking theirs would drop something: 2 chunks of yours and 0 conflicts
            // ask, while 0 and 0 return at once, however many chunks are theirs.
            if (chunksYours + chunksConflict <= 0 || Confirm(MsgClientMerge::ConfirmTheirs))
                return MergeTheirs;
        } else if (Matches(answer, "ay")) {
            return MergeYours;
        } else if (Matches(answer, "s")) {
            return MergeSkip;
        } else if (Matches(answer, "d")) {
            ShowDiff(yours.get(), result.get(), &failed);
        } else if (Matches(answer, "dt")) {
            ShowDiff(base.get(), theirs.get(), &failed);
        } else if (Matches(answer, "dy")) {
            ShowDiff(base.get(), yours.get(), &failed);
        } else if (Matches(answer, "dm")) {
            ShowDiff(base.get(), result.get(), &failed);
        } else if (Matches(answer, "e")) {
            Edit(result.get(), &failed);
            // After a failed edit the suggestion and the marker flag stay as they were.
            if (!failed.Test())
                suggestion = Reclassify(markers > 0, &marked);
        } else if (Matches(answer, "et")) {
            Edit(theirs.get(), &failed);
        } else if (Matches(answer, "ey")) {
            Edit(yours.get(), &failed);
        } else if (Matches(answer, "m")) {
            // The file order matches the command shown in kHelp3. The program may have rewritten
            // the result, so it is classified again as after an edit.
            ui->RunMergeTool(base.get(), theirs.get(), yours.get(), result.get(), &failed);
            if (!failed.Test())
                suggestion = Reclassify(markers > 0, &marked);
        } else if (Matches(answer, "?") || Matches(answer, "h")) {
            ui->PrintHelp(kHelp3);
        } else {
            failed.Set(MsgClientMerge::UnknownFlag);
        }
        ShowAndClear(&failed);
    }
}
