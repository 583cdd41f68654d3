#include "controller/configparser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "controller/configscanner.h"
#include "controller/server.h"
#include "controller/servicecontroller.h"
#include "support/strdict.h"

namespace {

// The configuration parser traces its work above this debug level.
constexpr int kTraceLevel = 5;

// Room in a new list for the entries a block usually holds; a longer one grows.
constexpr int kListSlots = 8;

// The entry's texts as buffers: the scanner's copies are taken over, not copied
// again, and a setting's constant name is copied.
void TakeTexts(const ConfigEntry& entry, StrBuf* name, StrBuf* value) {
    if (entry.owned) name->Adopt(entry.owned, int(std::strlen(entry.owned)));
    else name->Set(entry.name);
    value->Adopt(entry.value, int(std::strlen(entry.value)));
}

bool IsConfName(const char* name) {
    size_t n = std::strlen(name);
    return n > 5 && std::strcmp(name + n - 5, ".conf") == 0;
}

}  // namespace

ConfigParser::ConfigParser() = default;

ConfigParser::~ConfigParser() {
    // Only a parse that ended normally returns; it has unwound every include.
    Close(&current);
    for (Frame& f : frames) Close(&f);
    if (scanner) ConfigScannerDestroy(scanner);
}

int ConfigParser::Parse(ServiceController* c, FILE* f, const char* path) {
    controller = c;
    scanner = ConfigScannerCreate(this);
    if (!scanner) {
        std::fprintf(stderr, "out of dynamic memory in yylex_init()\n");
        std::exit(2);
    }
    current.file.Set(path);
    current.line = 1;
    current.stream = nullptr;
    current.depth = 0;
    current.buffer = ConfigScannerNewBuffer(scanner, f);
    ConfigScannerSwitch(scanner, current.buffer);

    ConfigGrammarParse(this, scanner, controller->DebugLevel() > kTraceLevel);

    Close(&current);
    ConfigScannerDestroy(scanner);
    scanner = nullptr;
    return 0;
}

void ConfigParser::Fatal(const char* message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s on line %d of configuration file %s.\n", message, current.line,
                 current.file.Text());
    std::fprintf(stderr, "Aborting...\n");
    std::exit(1);
}

void ConfigParser::Close(Frame* f) {
    if (f->buffer) ConfigScannerDeleteBuffer(scanner, f->buffer);
    if (f->stream) std::fclose(f->stream);
    f->buffer = nullptr;
    f->stream = nullptr;
}

// A relative name is taken from the directory of the file that names it, not
// from the caller's working directory, which a set-user-id caller chooses.
void ConfigParser::ResolveName(const char* name, StrBuf* out) const {
    out->Clear();
    const char* slash = std::strrchr(current.file.Text(), '/');
    if (name[0] != '/' && slash) {
        out->Append(current.file.Text(), int(slash - current.file.Text()) + 1);
    }
    out->Append(name);
}

void ConfigParser::Include(const char* name) {
    StrBuf path;
    ResolveName(name, &path);
    int depth = current.depth + 1;
    if (depth > kMaxIncludeDepth) Fatal("Include files nested too deeply");

    struct stat st;
    if (stat(path.Text(), &st) != 0) Fatal("Error accessing include file");
    if (S_ISREG(st.st_mode)) {
        IncludeFile(path, depth);
    } else if (S_ISDIR(st.st_mode)) {
        IncludeDirectory(path, depth);
    } else {
        Fatal("Can't include files of this type");
    }
}

// Every *.conf entry is pushed on top of the one before, so the entries are
// read in the reverse of the directory's order. All are opened before the
// first is pushed, so that a failure names the file holding the include.
void ConfigParser::IncludeDirectory(const StrBuf& path, int depth) {
    DIR* dir = opendir(path.Text());
    if (!dir) Fatal("Failed to open directory");
    std::vector<Frame> entries;
    while (dirent* entry = readdir(dir)) {
        const char* n = entry->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || !IsConfName(n)) continue;
        Frame f;
        f.file.Set(path);
        f.file.Append("/");
        f.file.Append(n);
        if (f.file.Length() > kMaxEntryPath) Fatal("Include file name too long");
        f.stream = Open(f.file);
        f.depth = depth;
        entries.push_back(std::move(f));
    }
    closedir(dir);
    for (Frame& f : entries) Push(&f);
}

void ConfigParser::IncludeFile(const StrBuf& path, int depth) {
    Frame f;
    f.file.Set(path);
    f.stream = Open(path);
    f.depth = depth;
    Push(&f);
}

// Opened without blocking and checked on the descriptor itself, so that a name
// that turns into a FIFO or a device after the check can neither hang the
// controller nor be read.
FILE* ConfigParser::Open(const StrBuf& path) {
    int fd = open(path.Text(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) Fatal("Error opening include file");
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        Fatal("Can't include files of this type");
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* stream = fdopen(fd, "r");
    if (!stream) {
        close(fd);
        Fatal("Error opening include file");
    }
    return stream;
}

// The file of `f` becomes the one being read, from its line 1; the one being
// read so far waits on the stack.
void ConfigParser::Push(Frame* f) {
    frames.push_back(std::move(current));
    current = std::move(*f);
    current.line = 1;
    current.buffer = ConfigScannerNewBuffer(scanner, current.stream);
    ConfigScannerSwitch(scanner, current.buffer);
}

bool ConfigParser::EndOfFile() {
    if (frames.empty()) return false;
    Close(&current);
    current = std::move(frames.back());
    frames.pop_back();
    ConfigScannerSwitch(scanner, current.buffer);
    return true;
}

// The scanner's texts end at their first NUL, as C strings.
StrBufDict* ConfigParser::StartList(const ConfigEntry& entry) {
    StrBufDict* d = new StrBufDict(kListSlots);
    StrBuf name, value;
    TakeTexts(entry, &name, &value);
    d->Store(std::move(name), std::move(value));
    return d;
}

// A name given again replaces the earlier entry, as ReplaceVar does.
void ConfigParser::AddToList(StrBufDict* list, const ConfigEntry& entry) {
    StrBuf name, value;
    TakeTexts(entry, &name, &value);
    if (list->Lookup(name)) list->Remove(name);
    list->Store(std::move(name), std::move(value));
}

void ConfigParser::Merge(StrBufDict* into, StrBufDict* more) {
    StrPtr name, value;
    for (int i = 0; more->GetAt(i, &name, &value); ++i) into->ReplaceVar(name, value);
    delete more;
}

void ConfigParser::MergeGlobalEnvironment(StrBufDict* vars) {
    Merge(controller->GlobalEnvironment(), vars);
}

void ConfigParser::MergeGlobalSettings(StrBufDict* settings) {
    Merge(controller->GlobalSettings(), settings);
}

void ConfigParser::CheckServiceName(const char* name) {
    if (std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        char message[300];
        std::snprintf(message, sizeof message, "Invalid service name: %.255s", name);
        Fatal(message);
    }
}

void ConfigParser::AddService(int type, char* name, StrBufDict* settings,
                              StrBufDict* environment) {
    // Create appends the service to the controller's list itself.
    Server::Create(controller, StrPtr(name), type, settings,
                   environment ? environment : new StrBufDict);
    std::free(name);
}
