/*
 * Connects the client library with a person at a terminal: it prints messages, asks questions and
 * runs the editor, browser, diff and merge programs. ReportMessage and ReportError format an Error
 * and pass the text on to the writing methods, while both AskWithError forms end in Ask. Programs
 * are looked up through Setting and started through UserTool; when no diff program is set, the
 * built-in engine or a byte comparison steps in. EditFile leaves the path of the edited file in
 * keptEditFile, and the next ReportMessage either deletes that file or tells the user where it is.
 */
#include "client/clientuser.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <unistd.h>

#include "client/clientmerge.h"
#include "client/clientmsgs.h"
#include "client/clientresolve.h"
#include "client/clienttransfer.h"
#include "client/ssohandler.h"
#include "client/usertool.h"
#include "client/zerosync.h"
#include "diff/diffdriver.h"
#include "diff/diffflags.h"
#include "client/client.h"
#include "i18n/charsetapi.h"
#include "i18n/charsetcvt.h"
#include "support/filesys.h"
#include "support/interrupt.h"
#include "support/settingsstore.h"
#include "support/strdict.h"
#include "support/terminalnoecho.h"

namespace {

// fgets keeps one byte for the terminator, so a single answer holds at most 2047 characters, its
// newline included.
constexpr int kAnswerBuffer = 2048;

// The low four bits alone decide, so flags in higher bits don't matter: 0x10c & 0xf is 12 and
// counts as text.
bool IsTextLike(int type) {
    int low = type & 0xf;
    return low == 1 || low == 12 || low == 14 || low == 15;
}

// The types of IsTextLike without 1, the one text type whose content needs no character set here.
bool IsUnicode(int type) {
    int low = type & 0xf;
    return low == 12 || low == 14 || low == 15;
}

// The file name from its last '.', or empty when it has none (a leading '.' alone is none).
// Dots in directory names are no extension.
StrPtr Extension(const StrPtr& path) {
    // Examples: "/src/x.tar.gz" gives ".gz", while "/a.b/readme" and "/home/.profile" give an
    // empty extension.
    const char* slash = std::strrchr(path.Text(), '/');
    const char* name = slash ? slash + 1 : path.Text();
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name) return StrPtr();
    return StrPtr(dot);
}

// Compares the first message id by subsystem and sub-code; an Error without any id matches
// nothing.
bool SameMessage(const Error* e, const MessageId& id) {
    const MessageId* first = e->GetIdCount() ? e->GetId(0) : nullptr;
    return first && first->Subsystem() == id.Subsystem() && first->SubCode() == id.SubCode();
}

// NONE is included because a file in no particular set is handled like UTF-8, that is, without
// conversion.
bool IsUtf8Set(int id) {
    return id == CharSetApi::NONE || id == CharSetApi::UTF_8 || id == CharSetApi::UTF_8_BOM ||
           id == CharSetApi::UTF_8_UNCHECKED || id == CharSetApi::UTF_8_UNCHECKED_BOM;
}

// The name a tool is told for a file's character set; empty for an id that names none.
StrBuf CharSetName(FileSys* f) {
    const char* name = CharSetApi::Name(f->GetContentCharSet());
    return StrBuf(name ? name : "");
}

// A private temporary copy of a file in UTF-8, read through the converter of its character set
// (a file in UTF-8 or in no particular set is copied as it is); gone with the object.
std::unique_ptr<FileSys> Utf8Copy(FileSys* from, Error* e) {
    int id = from->GetContentCharSet();
    // Declared before `in`, which holds a plain pointer to it, so the converter is destroyed after
    // the file that reads through it. It stays null when no conversion is needed.
    std::unique_ptr<CharSetCvt> cvt;
    if (IsUnicode(from->GetType()) && !IsUtf8Set(id)) cvt.reset(CharSetCvt::MakeConverter(id, CharSetApi::UTF_8));
    std::unique_ptr<FileSys> in(FileSys::Create(from->GetType()));
    in->Set(*from->Path());
    in->SetContentCharSet(id);
    in->SetCharSetCvt(cvt.get());
    std::unique_ptr<FileSys> copy(FileSys::Create(FileTypeText));
    copy->SetTempInTempDir();
    copy->DeleteOnClose();
    in->Copy(copy.get(), PermOwnerReadWrite, e);
    return copy;
}

}  // namespace

// A negative apiLevel stands for "not given" and becomes 100.
ClientUser::ClientUser(int promptAllowed, int apiLevel)
    : promptAllowed(promptAllowed), lock(new pthread_mutex_t), apiLevel(apiLevel < 0 ? 100 : apiLevel) {
    pthread_mutex_init(lock, nullptr);
}

// The transfer and the SSO handler are owned and deleted here; the client and the settings store
// belong to others and are left alone.
ClientUser::~ClientUser() {
    delete transfer;
    delete ssoHandler;
    pthread_mutex_destroy(lock);
    delete lock;
}

void ClientUser::LockOrDie() {
    int rc = pthread_mutex_lock(lock);
    // pthread functions return their error code and don't set errno, so it is copied there for
    // AddOsError to describe.
    if (rc == 0) return;
    // A broken mutex means memory is corrupt; going on would share a half-set client.
    errno = rc;
    Error e;
    e.AddOsError("pthread_mutex_lock", "ClientUser");
    ReportError(&e);
    std::abort();
}

void ClientUser::SetClient(Client* c) {
    LockOrDie();
    client = c;
    pthread_mutex_unlock(lock);
}

void ClientUser::SetSettings(SettingsStore* s) {
    LockOrDie();
    settings = s;
    pthread_mutex_unlock(lock);
}

// Copies just the variables that the current message carries. Without a client, or for a name that
// wasn't sent, nothing is set.
void ClientUser::MessageValues(StrBufDict& values, std::initializer_list<const char*> names) {
    if (!client) return;
    for (const char* name : names)
        if (StrPtr* v = client->VarsDict()->GetVar(name)) values.SetVar(name, *v);
}

// When a settings store is installed its answer is final, even a null one, and the environment
// isn't read here. Without a store, an empty environment variable counts as unset.
const char* ClientUser::Setting(const char* name) {
    if (settings) return settings->Get(name);
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// --- Output --------------------------------------------------------------------------------

int ClientUser::ReadInput(StrBuf* out, Error* e) {
    // Reads descriptor 0 directly, past the buffer of stdio's stdin, until read returns 0. The
    // result is the total length in out, or -1 with e set.
    int block = FileSys::BufferSize();
    for (;;) {
        char* room = out->Alloc(block);
        if (!room) {
            errno = EFBIG;
            e->AddOsError("read", "standard input");
            return -1;
        }
        ssize_t n;
        do
            n = read(0, room, size_t(block));
        while (n < 0 && errno == EINTR);
        // Alloc has already lengthened the buffer by a whole block, so the unused part is taken
        // back: with a block of 4096 and 100 bytes read, a first length of 4096 becomes 100. A
        // failed read takes back the entire block.
        out->SetLength(out->Length() - block + int(n > 0 ? n : 0));
        out->Terminate();
        if (n < 0) {
            // Half an input must never be taken for the whole of it.
            e->AddOsError("read", "standard input");
            return -1;
        }
        if (n == 0) return out->Length();
    }
}

void ClientUser::ReportError(Error* e) {
    StrBuf text;
    e->Format(&text, EF_NEWLINE);
    TryWriteError(text.Text());
}

// An information message goes out with its generic code as the level digit, so code 1 becomes '1'.
// It also settles the kept edit file: SpecNotCorrected reports where the file is, and other
// information messages delete it.
void ClientUser::ReportMessage(Error* e) {
    if (e->GetSeverity() == E_INFO) {
        StrBuf text;
        e->Format(&text, 0);
        TryWriteInfo(char('0' + e->GetGeneric()), text.Text());
        if (SameMessage(e, MsgClient::SpecNotCorrected)) ReportKept();
        else RemoveKept(e);
        return;
    }
    ReportError(e);
    if (e->GetSeverity() > E_EMPTY && SameMessage(e, MsgClient::SpecError)) RemoveKept(e);
    else ReportKept();
}

// Uses ReportError because ReportMessage handles the kept file itself and would come back to it
// before the name is cleared. Clearing the name afterwards makes the notice appear once.
void ClientUser::ReportKept() {
    if (keptEditFile.IsEmpty()) return;
    Error kept;
    kept.Set(MsgClient::EditedFileKept) << keptEditFile;
    ReportError(&kept);
    keptEditFile.Clear();
}

// Does nothing when no edit is pending. The name is cleared even if the unlink fails, so the
// deletion is not tried again.
void ClientUser::RemoveKept(Error* e) {
    if (keptEditFile.IsEmpty()) return;
    FileSys* f = MakeFile(12);
    f->Set(keptEditFile);
    f->Unlink(e);
    delete f;
    keptEditFile.Clear();
}

void ClientUser::WriteError(const char* text) {
    // stdout is buffered, so it is flushed first; otherwise an error could show up ahead of output
    // that was written before it.
    std::fflush(stdout);
    std::fputs(text, stderr);
}

// Level '1' puts one "... " before the text and '2' puts two; other levels add none. The quiet
// flag drops these lines but doesn't affect WriteError.
void ClientUser::WriteInfo(char level, const char* text) {
    if (quiet) return;
    if (level == '1') std::fputs("... ", stdout);
    else if (level == '2') std::fputs("... ... ", stdout);
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

void ClientUser::WriteBinary(const char* data, int length) { std::fwrite(data, 1, size_t(length), stdout); }

void ClientUser::WriteText(const char* data, int length) { std::fwrite(data, 1, size_t(length), stdout); }

// Prints one line for each variable and an empty line to end the record. A variable "otherOpen"
// with value 1 becomes "... ... otherOpen 1", while "rev" with 3 becomes "... rev 3".
void ClientUser::WriteTagged(StrDict* vars) {
    StrPtr name, value;
    for (int i = 0; vars->GetAt(i, &name, &value); ++i) {
        if (name == "func" || name == "specFormatted") continue;
        StrBuf line;
        line << name << " " << value;
        TryWriteInfo(name.StartsWith("other", 5) ? '2' : '1', line.Text());
    }
    TryWriteInfo('0', "");
}

int ClientUser::WriteTaggedPartial(StrDict*) { return 0; }

// The array must end with a null pointer, which is what stops the loop.
void ClientUser::PrintHelp(const char* const* lines) {
    for (; *lines; ++lines)
        std::puts(*lines);
}

// --- Questions -----------------------------------------------------------------------------

void ClientUser::AskWithError(Error* question, StrBuf* answer, int noEcho, Error* e) {
    StrBuf prompt;
    // Formatted without EF_NEWLINE, so the cursor stays on the line of the question.
    question->Format(&prompt, 0);
    Ask(prompt, answer, noEcho, e);
}

void ClientUser::AskWithError(Error* question, StrBuf* answer, int noEcho, int noOutput, Error* e) {
    StrBuf prompt;
    question->Format(&prompt, 0);
    Ask(prompt, answer, noEcho, noOutput, e);
}

void ClientUser::Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, Error* e) {
    Ask(prompt, answer, noEcho, 0, e);
}

void ClientUser::Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, int noOutput, Error* e) {
    // noOutput leaves out the prompt only; the answer is still read. The flush below is needed
    // because a prompt has no newline and could otherwise stay in the buffer while the program
    // waits.
    if (!noOutput) std::fputs(prompt.Text(), stdout);
    std::fflush(stdout);
    std::fflush(stdin);
    char line[kAnswerBuffer];
    char* got;
    {
        // The inner block ends as soon as the line is read, which destroys the guard, so echo is
        // off for the answer alone and is back even when fgets fails.
        std::optional<TerminalNoEcho> silent;
        if (noEcho) silent.emplace();
        got = std::fgets(line, sizeof line, stdin);
    }
    answer->Clear();
    if (!got) {
        e->Set(MsgClient::EofReadingTerminal);
        return;
    }
    // A last line that ends at end of file has no newline and keeps its final character. An empty
    // line gives an empty answer and no error, unlike end of input.
    int n = int(std::strlen(line));
    if (n && line[n - 1] == '\n') --n;
    answer->Set(line, n);
}

void ClientUser::PauseOnError(const char* text, Error* e) {
    TryWriteError(text);
    Error question;
    question.Set(MsgClient::HitReturn);
    StrBuf prompt, answer;
    question.Format(&prompt, 0);
    // What is typed doesn't matter, only the wait. The kept edit file is deleted afterwards even
    // if the question failed.
    Ask(prompt, &answer, 0, e);
    RemoveKept(e);
}

// Input, output and error output must all be terminals: redirecting any one of them to a file is
// enough to turn questions off.
int ClientUser::CanPrompt() {
    return promptAllowed && !quiet && isatty(0) && isatty(1) && isatty(2);
}

// --- The user's programs -------------------------------------------------------------------

void ClientUser::RunUserTool(const StrPtr& program, const StrPtr* const* args, int count, const char* pager,
                             Error* e) {
    // The program's own words go in first, so the given arguments follow whatever options its
    // setting contains. A null pager means that the output isn't paged.
    ToolArgs argv, pagerArgs;
    UserTool::AddProgram(program, argv);
    for (int i = 0; i < count; ++i)
        argv.emplace_back(*args[i]);
    if (pager) UserTool::AddProgram(StrPtr(pager), pagerArgs);
    UserTool::Run(argv, pager ? &pagerArgs : nullptr, e);
}

void ClientUser::RunZeroSync(Client* client, Error* e) { ZeroSync::Run(client, e); }

void ClientUser::OpenBrowser(const StrPtr* url) {
    // The address is shown before the browser is tried, so the user can still open it by hand when
    // the launch is turned off or fails.
    Error note;
    note.Set(MsgClient::NavigateToUrl) << *url;
    ReportError(&note);
    const char* use = Setting("TQUSEBROWSER");
    // CompareNoCase returns 0 for equal texts, hence the negations: "No" and "FALSE" both turn the
    // launch off, and an unset value leaves it on.
    if (use && (!StrPtr::CompareNoCase(use, "false") || !StrPtr::CompareNoCase(use, "no"))) return;
    ToolArgs argv;
    argv.emplace_back("xdg-open");
    argv.emplace_back(*url);
    // A failed launch is reported here and goes no further, since this method has no Error to
    // return it in.
    Error e;
    UserTool::Launch(argv, &e);
    if (e.Test()) ReportError(&e);
}

void ClientUser::EditFile(FileSys* file, Error* e) {
    if (!IsTextLike(file->GetType())) {
        e->Set(MsgClient::CantEditType) << *file->Path();
        return;
    }
    // TQEDITOR wins over EDITOR, and vi is the last resort.
    const char* editor = Setting("TQEDITOR");
    if (!editor) editor = Setting("EDITOR");
    if (!editor) editor = "vi";
    const StrPtr* args[] = {file->Path()};
    RunUserTool(StrPtr(editor), args, 1, nullptr, e);
    // Both steps run even when the editor failed, so the user's text outlives the file object and
    // a later message can name or delete it.
    keptEditFile.Set(*file->Path());
    file->KeepOnClose();
}

// Finds the user's diff program, or returns false so that ShowDiff compares the files itself. For
// a Unicode file with b ending in ".txt" the order is TQDIFFUNICODE.txt, TQDIFFUNICODE,
// TQDIFF.txt, DIFF.txt, TQDIFF, DIFF.
bool ClientUser::FindDiffProgram(FileSys* a, FileSys* b, StrBuf& program, bool* unicode) {
    bool aUnicode = IsUnicode(a->GetType());
    const char* unicodeProgram = aUnicode ? Setting("TQDIFFUNICODE") : nullptr;
    StrPtr ext = Extension(*b->Path());
    const char* found = nullptr;
    *unicode = false;
    if (!ext.IsEmpty()) {
        StrBuf name;
        name << "TQDIFFUNICODE" << ext;
        if (aUnicode && (found = Setting(name.Text()))) *unicode = true;
        for (const char* base : {"TQDIFF", "DIFF"}) {
            name.Clear();
            name << base << ext;
            if (!found) found = Setting(name.Text());
        }
    }
    if (!found) {
        // A program set without an extension is meant for text, so one file of another type rules
        // it out. A program set for the extension was already accepted above, whatever the types.
        if (!IsTextLike(a->GetType()) || !IsTextLike(b->GetType())) return false;
        found = Setting("TQDIFF");
        if (!found) found = Setting("DIFF");
    }
    // The general Unicode program replaces even one found for the extension, unless that one was
    // itself set for Unicode files.
    if (unicodeProgram && !*unicode) {
        found = unicodeProgram;
        *unicode = true;
    }
    if (!found) return false;
    program.Set(found);
    return true;
}

void ClientUser::RunDiffProgram(const StrPtr& program, bool unicode, FileSys* a, FileSys* b, int doPage,
                                const char* flags, Error* e) {
    const char* pager = Setting("TQPAGER");
    // TQPAGER applies whether or not paging was asked for; PAGER counts only with doPage.
    if (!pager && doPage) pager = Setting("PAGER");
    StrBuf flag;
    if (flags && *flags) flag << "-" << flags;
    // A program for Unicode files is told the file's character set by name.
    StrBuf charsetName;
    if (unicode) charsetName = CharSetName(a);

    // A template names its values and can place them freely, and it also gets the display names
    // sent by the server. A plain command gets fixed positions: flag, character set, left path,
    // right path, with the first two left out when they don't apply.
    if (UserTool::IsTemplate(program)) {
        StrBufDict values;
        values.SetVar("leftPath", *a->Path());
        values.SetVar("rightPath", *b->Path());
        if (unicode) values.SetVar("charset", charsetName);
        if (!flag.IsEmpty()) values.SetVar("diffFlag", flag);
        MessageValues(values, {"leftName", "rightName"});
        ToolArgs argv, pagerArgs;
        UserTool::ExpandTemplate(program, &values, argv);
        if (pager) UserTool::AddProgram(StrPtr(pager), pagerArgs);
        UserTool::Run(argv, pager ? &pagerArgs : nullptr, e);
        return;
    }
    const StrPtr* args[4];
    int n = 0;
    if (!flag.IsEmpty()) args[n++] = &flag;
    if (unicode) args[n++] = &charsetName;
    args[n++] = a->Path();
    args[n++] = b->Path();
    RunUserTool(program, args, n, pager, e);
}

void ClientUser::CompareBinary(FileSys* a, FileSys* b, FileSys* out, Error* e) {
    // Compare returns nonzero for files that differ, so equal files produce no output at all.
    if (!a->Compare(b, e) || e->Test()) return;
    Error note;
    note.Set(MsgClient::FilesDiffer);
    StrBuf text;
    note.Format(&text, 0);
    text.Append("\n");
    if (!out) {
        std::fputs(text.Text(), stdout);
        return;
    }
    out->Open(FileOpenWrite, e);
    if (!e->Test()) out->Write(text, e);
    if (!e->Test()) out->Close(e);
}

void ClientUser::ShowDiff(FileSys* a, FileSys* b, int doPage, const char* flags, Error* e) {
    ShowDiff(a, b, nullptr, doPage, flags, e);
}

// The user's own program comes first. The built-in engine needs two text-like files, and one file
// of another type leads to the byte comparison.
void ClientUser::ShowDiff(FileSys* a, FileSys* b, FileSys* out, int doPage, const char* flags, Error* e) {
    StrBuf program;
    bool unicode = false;
    if (FindDiffProgram(a, b, program, &unicode)) RunDiffProgram(program, unicode, a, b, doPage, flags, e);
    else if (IsTextLike(a->GetType()) && IsTextLike(b->GetType())) RunInternalDiff(a, b, out, doPage, flags, e);
    else CompareBinary(a, b, out, e);
}

// The built-in difference engine. Its output goes to `out` when given, else through a
// private temporary file to the pager when one is set, else straight to standard output.
void ClientUser::RunInternalDiff(FileSys* a, FileSys* b, FileSys* out, int doPage, const char* flags, Error* e) {
    int content = a->GetContentCharSet();
    // Files in a set that is neither UTF-8 nor the interface's own are compared as UTF-8 copies,
    // and what is shown is turned back into the interface's set.
    std::unique_ptr<FileSys> left, right;
    bool converted = IsUnicode(a->GetType()) && !IsUtf8Set(content) && content != charset;
    if (converted) {
        left = Utf8Copy(a, e);
        if (!e->Test()) right = Utf8Copy(b, e);
        if (e->Test()) return;
        a = left.get();
        b = right.get();
    }
    // With an interface in UTF-8, the output of the converted copies can be shown as it is, so no
    // second conversion is needed.
    bool toInterface = converted && !out && !IsUtf8Set(charset);
    const char* pager = Setting("TQPAGER");
    if (!pager && doPage) pager = Setting("PAGER");

    DiffFlags f(flags ? flags : "");
    DiffDriver driver;
    driver.OpenInputs(a, b, f, e);
    if (e->Test()) return;

    std::unique_ptr<FileSys> paged;
    if (out) {
        driver.OpenOutput(out->Path()->Text(), e);
    } else if (pager || toInterface) {
        // A pager needs a finished file to open, and ShowInCharSet one to read back, so the
        // differences are collected in a temporary file first.
        paged.reset(FileSys::Create(FileTypeText));
        paged->SetTempInTempDir();
        driver.OpenOutput(paged->Path()->Text(), e);
    } else {
        std::fflush(stdout);
        driver.UseOutput(stdout);
    }
    if (!e->Test()) driver.Write(f);
    // The output is closed even after an error, and before the pager or ShowInCharSet opens the
    // same path.
    driver.CloseOutput(e);
    if (!paged) {
        if (!out) std::fflush(stdout);
        return;
    }
    if (!e->Test() && pager) {
        ToolArgs argv;
        UserTool::AddProgram(StrPtr(pager), argv);
        argv.push_back(*paged->Path());
        UserTool::Run(argv, nullptr, e);
    } else if (!e->Test()) {
        ShowInCharSet(paged.get(), e);
    }
    // Failing to delete the temporary file must not turn a diff that was shown into a failed one,
    // so this error is dropped.
    Error ignored;
    paged->Unlink(&ignored);
}

// A UTF-8 file shown on standard output in the interface's character set.
void ClientUser::ShowInCharSet(FileSys* utf8, Error* e) {
    // Created before the file that uses it, so it is destroyed after that file.
    std::unique_ptr<CharSetCvt> cvt(CharSetCvt::MakeConverter(CharSetApi::UTF_8, charset));
    std::unique_ptr<FileSys> in(FileSys::Create(FileTypeUnicode));
    in->Set(*utf8->Path());
    in->SetContentCharSet(CharSetApi::UTF_8);
    in->SetCharSetCvt(cvt.get());
    in->Open(FileOpenRead, e);
    char piece[2048];
    int n;
    while (!e->Test() && (n = in->Read(piece, sizeof piece, e)) > 0)
        std::fwrite(piece, 1, size_t(n), stdout);
    std::fflush(stdout);
    Error ignored;
    // After a read error the close reports into `ignored`, which keeps the first error in e;
    // otherwise a failing close is itself the result.
    in->Close(e->Test() ? &ignored : e);
}

// For a Unicode result and yours ending in ".c" the order is TQMERGEUNICODE.c, TQMERGEUNICODE,
// TQMERGE.c, MERGE.c, TQMERGE, MERGE. The extension comes from yours, the Unicode test from the
// result, and a character set of 0 counts as not Unicode.
bool ClientUser::FindMergeProgram(FileSys* yours, FileSys* result, StrBuf& program, bool* unicode) {
    bool unicodeResult = IsUnicode(result->GetType()) && result->GetContentCharSet() != 0;
    StrPtr ext = Extension(*yours->Path());
    const char* found = nullptr;
    *unicode = false;
    StrBuf name;
    if (unicodeResult) {
        name << "TQMERGEUNICODE" << ext;
        if ((found = Setting(name.Text())) || (found = Setting("TQMERGEUNICODE"))) *unicode = true;
    }
    for (const char* base : {"TQMERGE", "MERGE"}) {
        name.Clear();
        name << base << ext;
        if (!found && !ext.IsEmpty()) found = Setting(name.Text());
    }
    // A program set for every file serves the files whose extension has none of its own.
    if (!found) found = Setting("TQMERGE");
    if (!found) found = Setting("MERGE");
    if (!found) return false;
    program.Set(found);
    return true;
}

// Without any program the merge ends with NoMergeProgram, as there is no built-in one to fall back
// on here.
void ClientUser::RunMergeTool(FileSys* base, FileSys* theirs, FileSys* yours, FileSys* result, Error* e) {
    StrBuf program;
    bool unicode = false;
    if (!FindMergeProgram(yours, result, program, &unicode)) {
        e->Set(MsgClient::NoMergeProgram);
        return;
    }
    StrBuf charsetName;
    if (unicode) charsetName = CharSetName(result);
    if (UserTool::IsTemplate(program)) {
        StrBufDict values;
        values.SetVar("basePath", *base->Path());
        values.SetVar("theirPath", *theirs->Path());
        values.SetVar("yourPath", *yours->Path());
        values.SetVar("resultPath", *result->Path());
        if (unicode) values.SetVar("charset", charsetName);
        MessageValues(values, {"baseName", "yourName", "theirName"});
        ToolArgs argv;
        UserTool::ExpandTemplate(program, &values, argv);
        UserTool::Run(argv, nullptr, e);
        return;
    }
    // Five places cover the largest case: the character set name and four paths, in the order
    // base, theirs, yours, result.
    const StrPtr* args[5];
    int n = 0;
    if (unicode) args[n++] = &charsetName;
    for (FileSys* f : {base, theirs, yours, result})
        args[n++] = f->Path();
    RunUserTool(program, args, n, nullptr, e);
}

int ClientUser::ResolveMerge(ClientMerge* merge, Error* e) { return merge->Resolve(e); }

// Shows a message of the action's dialogue, when the server sent it, filled with the text of
// another one when that was sent.
void ClientUser::ShowAction(ClientActionResolve* action, const char* name, const char* filler) {
    const Error* m = action->GetMessage(name);
    if (!m) return;
    // Works on a copy, because adding the filler to the action's own message would leave it there
    // for the next round of the dialogue.
    Error shown;
    shown = *m;
    if (filler && action->GetMessage(filler)) shown << action->Text(filler);
    ReportMessage(&shown);
}

// Returns 1 to skip, 2 for merge, 4 for theirs, 5 for yours, and 0 when the question fails, with e
// set.
int ClientUser::ResolveAction(ClientActionResolve* action, int preview, Error* e) {
    if (action->GetMessage("rMoveReaddIntegConflictIgnored")) ShowAction(action, "rMoveReaddIntegConflictIgnored");
    if (action->GetMessage("rMoveReaddIntegConflictSkip")) {
        ShowAction(action, "rMoveReaddIntegConflictSkip");
        return 1;
    }
    StrBuf accept = action->Text("rOptAuto"), skip = action->Text("rOptSkip"), help = action->Text("rOptHelp");
    StrBuf theirs = action->Text("rOptTheirs"), yours = action->Text("rOptYours"), merge = action->Text("rOptMerge");
    int suggestion = action->GetAutoResult();
    // The suggestion uses the same numbers as the result: 4 suggests theirs, 5 yours, 2 merge, and
    // anything else skip. This is the word that an empty answer stands for.
    const StrBuf& suggested = suggestion == 4 ? theirs : suggestion == 5 ? yours : suggestion == 2 ? merge : skip;
    // A word the server did not send is no answer, not even an empty one.
    auto is = [](const StrBuf& answer, const StrBuf& word) { return !word.IsEmpty() && answer == word; };
    for (;;) {
        ShowAction(action, "rPromptType", "rActionType");
        ShowAction(action, "rActionTheirs", "rPromptTheirs");
        ShowAction(action, "rActionYours", "rPromptYours");
        ShowAction(action, "rActionMerge", "rPromptMerge");
        // A preview shows the choices once and counts as skipped, without asking.
        if (preview) return 1;
        StrBuf answer;
        Ask(action->Text("rUserPrompt", &suggested), &answer, 0, e);
        if (e->Test()) return 0;
        if (answer.IsEmpty()) answer.Set(suggested);
        if (is(answer, skip)) return 1;
        // Accepting returns the suggestion as it is. When that suggestion is 1 this test doesn't
        // match, and the answer goes on through the tests below.
        if (is(answer, accept) && suggestion != 1) return suggestion;
        // A choice is valid only when the server sent its action message, so typing the word for
        // one that wasn't offered ends at the error text and a new question.
        if (is(answer, theirs) && action->GetMessage("rActionTheirs")) return 4;
        if (is(answer, yours) && action->GetMessage("rActionYours")) return 5;
        if (is(answer, merge) && action->GetMessage("rActionMerge")) return 2;
        // "h" works even when the server sent no word for help, provided that no earlier test
        // claimed it.
        if (is(answer, help) || answer == "h") {
            ShowAction(action, "rUserHelp", "rActionType");
            continue;
        }
        const Error* m = action->GetMessage("rUserError");
        // Without an error text from the server the question is simply asked again.
        if (!m) continue;
        Error shown;
        shown = *m;
        shown << answer;
        ReportMessage(&shown);
    }
}

// --- Objects the library asks for ----------------------------------------------------------

FileSys* ClientUser::MakeFile(int type) { return FileSys::Create(type); }

// Transfers under 1024 bytes get no progress object, and the default MakeProgress returns none
// either, so callers must accept null.
ClientProgress* ClientUser::MakeProgressForSize(int type, int64_t size) {
    return size < 1024 ? nullptr : MakeProgress(type);
}

ClientProgress* ClientUser::MakeProgress(int) { return nullptr; }

void ClientUser::DisableInterruptHandlers() { InterruptHandlers::Disable(); }

// Takes ownership and deletes the previous object. Installing the same pointer again must not
// delete it, hence the test; null removes the installed one.
void ClientUser::SetTransfer(ClientTransfer* t) {
    if (t != transfer) delete transfer;
    transfer = t;
}

// Ownership works as in SetTransfer, so a handler passed in must not be deleted by the caller.
void ClientUser::SetSsoHandler(SsoHandler* h) {
    if (h != ssoHandler) delete ssoHandler;
    ssoHandler = h;
}
