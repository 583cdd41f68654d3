// Drives the default user interface in a process of its own, so that tests can give it a
// terminal, pipes or odd standard input and read its streams apart.
//   clientuser_prog ask | streams | readinput | diff A B [FLAGS] | merge BASE THEIRS YOURS RESULT
//                   | edit PATH
//                   | udiff SET UISET A B [FLAGS] | umerge SET BASE THEIRS YOURS RESULT
// The u- forms take the files as Unicode files in character set SET (a name), and udiff shows
// them to an interface in UISET.
// Program settings come from the environment through a settings store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/clientuser.h"
#include "i18n/charsetapi.h"
#include "support/filesys.h"
#include "support/settingsstore.h"
#include "support/strdict.h"

namespace {

const MessageId kOops = { MakeMessageCode(E_FAILED, 1, 0, 9, 1), "oops %what%" };

std::unique_ptr<FileSys> TextFile(const char* path) {
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeText));
    f->Set(StrPtr(path));
    return f;
}

std::unique_ptr<FileSys> UnicodeFile(const char* path, const char* set) {
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeUnicode));
    f->Set(StrPtr(path));
    f->SetContentCharSet(CharSetApi::Lookup(set));
    return f;
}

int Report(ClientUser& ui, Error& e) {
    if (!e.Test()) return 0;
    ui.ReportError(&e);
    return 1;
}

int Ask(ClientUser& ui) {
    std::printf("canprompt=%d\n", ui.CanPrompt());
    Error e;
    StrBuf name, password;
    ui.Ask(StrPtr("Name: "), &name, 0, &e);
    std::printf("name=[%s]\n", name.Text());
    ui.Ask(StrPtr("Password: "), &password, 1, &e);
    std::printf("pw=[%s]\ndone\n", password.Text());
    return Report(ui, e);
}

int Streams(ClientUser& ui) {
    std::printf("canprompt=%d\n", ui.CanPrompt());
    ui.WriteInfo('0', "plain");
    ui.WriteInfo('1', "one");
    ui.WriteInfo('2', "two");
    StrBufDict tagged;
    tagged.SetVar("func", "client-FstatInfo");
    tagged.SetVar("a", "1");
    tagged.SetVar("otherLock", "2");
    ui.WriteTagged(&tagged);
    Error e;
    e.Set(kOops) << "here";
    ui.ReportError(&e);
    ui.WriteText("text\n", 5);
    ui.SetQuiet();
    ui.WriteInfo('0', "quiet");
    return 0;
}

int ReadInput(ClientUser& ui) {
    Error e;
    StrBuf in;
    int n = ui.ReadInput(&in, &e);
    if (Report(ui, e)) return 1;
    std::printf("read %d\n", n);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    SettingsStore settings;
    ClientUser ui(1);
    ui.SetSettings(&settings);
    const char* mode = argv[1];
    Error e;
    if (!std::strcmp(mode, "ask")) return Ask(ui);
    if (!std::strcmp(mode, "streams")) return Streams(ui);
    if (!std::strcmp(mode, "readinput")) return ReadInput(ui);
    if (!std::strcmp(mode, "diff") && argc >= 4) {
        auto a = TextFile(argv[2]), b = TextFile(argv[3]);
        ui.ShowDiff(a.get(), b.get(), 0, argc > 4 ? argv[4] : "", &e);
    } else if (!std::strcmp(mode, "merge") && argc == 6) {
        auto base = TextFile(argv[2]), theirs = TextFile(argv[3]), yours = TextFile(argv[4]),
             result = TextFile(argv[5]);
        ui.RunMergeTool(base.get(), theirs.get(), yours.get(), result.get(), &e);
    } else if (!std::strcmp(mode, "udiff") && argc >= 6) {
        ui.UseCharSet(CharSetApi::Lookup(argv[3]));
        auto a = UnicodeFile(argv[4], argv[2]), b = UnicodeFile(argv[5], argv[2]);
        ui.ShowDiff(a.get(), b.get(), 0, argc > 6 ? argv[6] : "", &e);
    } else if (!std::strcmp(mode, "umerge") && argc == 7) {
        auto base = UnicodeFile(argv[3], argv[2]), theirs = UnicodeFile(argv[4], argv[2]),
             yours = UnicodeFile(argv[5], argv[2]), result = UnicodeFile(argv[6], argv[2]);
        ui.RunMergeTool(base.get(), theirs.get(), yours.get(), result.get(), &e);
    } else if (!std::strcmp(mode, "edit") && argc == 3) {
        auto f = TextFile(argv[2]);
        ui.EditFile(f.get(), &e);
    } else {
        return 2;
    }
    return Report(ui, e);
}
