/*
 * Adapts the general Server life cycle to each kind of service. A constructor sets the type name
 * and then applies the settings. Validate checks the environment variables that its type needs,
 * then the umask, and on a full check also what CheckFull covers. The two Start methods here run a
 * full Validate first, change the arguments or the owner, and only then hand over to
 * Server::Start. The environment is the shared state: a port that DiscoverPort stores there is
 * what the later checks, summaries and process names read.
 */
#include "controller/servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "controller/arglist.h"
#include "controller/msgs.h"
#include "controller/servicecontroller.h"
#include "support/logger.h"

namespace {

// server.id holds one short line; more than this is not read.
constexpr int MaxServerIdBytes = 4096;

// ReadServerId appends the path as the last argument, after AddServiceMessage.
const MessageId NotRegularFile = {
    MakeMessageCode(E_FAILED, 3, 1, 7, 222),
    "Service '%name%' %type%: '%file%' is not a regular file."
};

const MessageId RootOptionsRefused = {
    MakeMessageCode(E_FAILED, 2, 1, 7, 223),
    "'%name%' %type% service runs as root: options may only be added by root."
};

// Uses stat, so a link to a directory counts as one. An empty path or any stat failure, missing
// rights included, gives false.
bool IsDirectory(const StrPtr& path)
{
    struct stat st;
    return !path.IsEmpty() && stat(path.Text(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Prefix test under the process-wide case rule.
bool StartsWithByMode(const StrPtr& line, int from, const StrPtr& prefix)
{
    // Too little text left after `from` is a mismatch, which also keeps the loop below inside the
    // line.
    if (line.Length() - from < prefix.Length())
        return false;
    // The casts keep bytes above 127 from reaching the comparison as negative values.
    for (int i = 0; i < prefix.Length(); ++i)
        if (!StrPtr::EqualCharByMode((unsigned char)line[from + i], (unsigned char)prefix[i]))
            return false;
    return true;
}

} // namespace

// ---- TQD

TQD::TQD(ServiceController* c, const StrPtr& n, StrBufDict* s, StrBufDict* env)
    : Server(c, n, ServiceTQD, s, env), prefix(new StrBuf)
{
    typeName.Set("tqd");
    // During construction this call reaches TQD's own override, which writes to `prefix`; that is
    // why the buffer is allocated in the initializer list.
    ApplySettings();
}

TQD::~TQD()
{
    delete prefix;
}

// Without a Prefix setting the earlier value stays; it is not cleared.
void TQD::ApplySettings()
{
    Server::ApplySettings();
    if (StrPtr* v = settings->GetVar("Prefix"))
        prefix->Set(v);
}

// An error already in `e` counts as failure, so callers must pass a clean one. Side effect: a
// missing TQPORT may be looked up and stored in the environment, even when `full` is 0.
bool TQD::Validate(Error* e, int full)
{
    if (e->Test())
        return false;
    static const char* const required[] = { "TQROOT", "PATH", nullptr };
    // The result is left in `e` and tested further down, so the port lookup still runs when
    // another parameter is missing.
    CheckRequired(required, e);
    // The port may be left to the server's own configuration.
    if (EnvVar("TQROOT") && !EnvVar("TQPORT"))
        DiscoverPort(e);
    // DiscoverPort can end without an error and without a port, for example when the program's
    // output has no matching line.
    if (!e->Test() && !EnvVar("TQPORT"))
        AddMissing("TQPORT", e);
    if (e->Test() || !CheckUmask(e))
        return false;
    if (!full)
        return true;
    static const char* const dirs[] = { "TQROOT", nullptr };
    if (!CheckFull(dirs, e))
        return false;
    // Reported through a separate Error, so the warning does not make the validation fail.
    if (compressJournal && !compressCheckpoint) {
        Error warning;
        warning.AddMessage(MsgTqdctl::JournalNeedsCheckpoint).AddArg(name);
        ProcessLogger.Report(&warning, Logger::CallBack);
    }
    return true;
}

namespace {

// Run as the service owner: reads at most MaxServerIdBytes of `path` into
// `out`. 0 also when there is no file; an errno value, or NotRegularCode for
// anything but a regular file.
constexpr int NotRegularCode = -1;

// Errno values are positive, so NotRegularCode (-1) cannot be mistaken for one. When the file does
// not exist `out` is left untouched.
int ReadServerIdFile(const char* path, StrBuf* out)
{
    // Never follow a link, never wait on a FIFO, never read more than a
    // line's worth.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // With O_NOFOLLOW a link as the last path component fails here with ELOOP and is returned as
    // an error, unlike a missing file.
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    struct stat st;
    // Checks the opened descriptor, not the path, so the file tested is the file read even if the
    // path is replaced meanwhile. A failing fstat gives the same code.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return NotRegularCode;
    }
    char buffer[MaxServerIdBytes];
    int have = 0;
    // A read may return less than asked for, so it is repeated until end of file or a full buffer:
    // of a 5000-byte file the first 4096 bytes are kept.
    while (have < MaxServerIdBytes) {
        ssize_t n = read(fd, buffer + have, size_t(MaxServerIdBytes - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first because close may change errno.
            int err = errno;
            close(fd);
            return err;
        }
        if (n == 0)
            break;
        have += int(n);
    }
    close(fd);
    out->Set(buffer, have);
    return 0;
}

} // namespace

bool TQD::ReadServerId(const StrPtr& path, StrBuf* id, Error* e)
{
    // The root directory belongs to the owner, and we may be root: the file
    // is read with the owner's rights only, so that a link anywhere on the
    // path cannot show the owner a file that only root may read.
    StrBuf content;
    int r = RunAsOwner(ReadServerIdFile, path, &content, "open for read", e);
    if (r == OwnerOpFailed)
        return false;
    if (r == NotRegularCode) {
        AddServiceMessage(NotRegularFile, e);
        e->AddArg(path);
        return false;
    }
    // The errno value came back as a result code; it is put into errno again just before the OS
    // error is recorded.
    if (r != 0) {
        StrBuf target(path);
        errno = r;
        e->AddOsError("open for read", target.Text());
        return false;
    }
    // The first line, ended by LF or CR LF; a lone CR is part of it.
    int len = 0;
    // "main\r\nx" stops at the LF with len 5 and loses the CR, giving "main". "main\r" without an
    // LF keeps all 5 characters.
    while (len < content.Length() && content[len] != '\n')
        ++len;
    if (len < content.Length() && len > 0 && content[len - 1] == '\r')
        --len;
    id->Set(content.Text(), len);
    return true;
}

// Runs the server program and picks the port from its output. An explicit line, bare or for this
// server's id, wins over an "any" line, whatever their order.
void TQD::DiscoverPort(Error* e)
{
    if (EnvVar("TQPORT"))
        return;
    // Tells Start not to pass -p, since the server finds this port in its own configuration. It
    // stays 0 once TQPORT is stored, because later calls return above.
    portConfigured = 0;
    // When the owner was the missing parameter this would only repeat it.
    if (!owner.IsEmpty() || execute.IsEmpty())
        LookupOwner(e);

    StrBuf root(EnvText("TQROOT"));
    // Both directories must exist before the program is run; otherwise the port is simply reported
    // as missing.
    if (!IsDirectory(home) || !IsDirectory(root)) {
        AddMissing("TQPORT", e);
        return;
    }
    StrBuf idPath(root), serverId;
    idPath.Append("/server.id");
    // An error that was in `e` before this call also ends the lookup here.
    if (!ReadServerId(idPath, &serverId, e) || e->Test())
        return;

    ArgList argv(execute);
    SplitArgs(&argv);
    argv.Add("-cshow thisserver");
    StrBuf output;
    Error ignored;
    int pid = 0;
    // Failures go to `ignored`: a program that cannot run yields no port line, and Validate then
    // reports TQPORT as missing.
    RunProgram(execute.Text(), &argv, &pid, 0, 1, &ignored, &output);

    static const StrPtr marker("TQPORT = ");
    static const StrPtr anyPrefix("any: TQPORT = ");
    static const StrPtr idSuffix(": TQPORT = ");
    StrBuf anyValue, chosen, line;
    LineCursor lines(output);
    while (lines.Next(line)) {
        if (!std::strstr(line.Text(), marker.Text()))
            continue;
        // The fallback value: "any: TQPORT = 1666" loses its 14-character prefix and leaves
        // "1666".
        if (StartsWithByMode(line, 0, anyPrefix)) {
            anyValue.Set(line.Text() + anyPrefix.Length());
        } else if (!serverId.IsEmpty() && StartsWithByMode(line, 0, serverId)) {
            // With id "main", "main: TQPORT = 1700" skips 4 + 11 characters and gives "1700". A
            // line for "main2" also starts with the id but fails the suffix test, so it is
            // dropped.
            if (StartsWithByMode(line, serverId.Length(), idSuffix))
                chosen.Set(line.Text() + serverId.Length() + idSuffix.Length());
        } else if (StartsWithByMode(line, 0, marker)) {
            chosen.Set(line.Text() + marker.Length());
        }
    }
    // Within each kind the last matching line counts, as later ones overwrite earlier ones.
    const StrBuf& port = !chosen.IsEmpty() ? chosen : anyValue;
    if (!port.IsEmpty()) {
        // The environment is changed before the controller is told, so PortChanged can already
        // read the new port.
        environment->ReplaceVar(StrPtr("TQPORT"), port);
        if (controller)
            controller->PortChanged(this);
    }
}

// Validation must come first: it may discover the port and so decide whether -p is passed.
int TQD::Start(const char* options, int append, Error* e)
{
    if (!Validate(e, 1))
        return 0;
    // A configured port goes in front of the other arguments: port 1666 and "-d" become "-p 1666
    // -d".
    if (portConfigured) {
        StrBuf text("-p ");
        text.Append(EnvText("TQPORT"));
        text.Append(" ");
        text.Append(args);
        args.Set(text);
    }
    return Server::Start(options, append, e);
}

void TQD::ConfigSummary(StrBuf* out)
{
    out->Append("port=");
    out->Append(EnvText("TQPORT"));
    out->Append(" root=");
    out->Append(EnvText("TQROOT"));
}

// Looks at the start of the port text: "ssl:1666" qualifies, "1666" does not.
bool TQD::IsSslPort()
{
    StrPtr port = EnvText("TQPORT");
    return port.Length() >= 3 && port.StartsWith("ssl", 3);
}

// Only the exact value "false" selects the bare program path; an unset or different value gives a
// title such as "tqd [main/1666]".
void TQD::ProcessName(StrBuf* out)
{
    if (StrPtr* v = settings->GetVar("PrettyNames"); v && *v == "false") {
        out->Set(execute);
        return;
    }
    out->Set("tqd [");
    out->Append(name);
    out->Append("/");
    out->Append(EnvText("TQPORT"));
    out->Append("]");
}

// ---- TQP

TQP::TQP(ServiceController* c, const StrPtr& n, StrBufDict* s, StrBufDict* env)
    : Server(c, n, ServiceTQP, s, env)
{
    typeName.Set("tqp");
    ApplySettings();
}

// TQPCACHE must be set even for the short check, but is handed to CheckFull as a directory only
// when `full` is set.
bool TQP::Validate(Error* e, int full)
{
    if (e->Test())
        return false;
    static const char* const required[] = { "TQPORT", "TQTARGET", "TQPCACHE", "PATH", nullptr };
    static const char* const dirs[] = { "TQPCACHE", nullptr };
    if (!CheckRequired(required, e) || !CheckUmask(e))
        return false;
    return !full || CheckFull(dirs, e);
}

void TQP::ConfigSummary(StrBuf* out)
{
    out->Append("port=");
    out->Append(EnvText("TQPORT"));
    out->Append(" target=");
    out->Append(EnvText("TQTARGET"));
    out->Append(" cache=");
    out->Append(EnvText("TQPCACHE"));
}

// Judges the proxy's own TQPORT, not the TQTARGET it forwards to.
bool TQP::IsSslPort()
{
    StrPtr port = EnvText("TQPORT");
    return port.Length() >= 3 && port.StartsWith("ssl", 3);
}

void TQP::ProcessName(StrBuf* out)
{
    if (StrPtr* v = settings->GetVar("PrettyNames"); v && *v == "false") {
        out->Set(execute);
        return;
    }
    out->Set("tqp [");
    out->Append(name);
    out->Append("/");
    out->Append(EnvText("TQPORT"));
    out->Append("]");
}

// ---- TQWeb

TQWeb::TQWeb(ServiceController* c, const StrPtr& n, StrBufDict* s, StrBufDict* env)
    : Server(c, n, ServiceTQWeb, s, env)
{
    typeName.Set("tqweb");
    ApplySettings();
}

// The type names no directory variables of its own, hence the null list for CheckFull.
bool TQWeb::Validate(Error* e, int full)
{
    if (e->Test())
        return false;
    static const char* const required[] = { "TQPORT", "TQWEBPORT", nullptr };
    if (!CheckRequired(required, e) || !CheckUmask(e))
        return false;
    return !full || CheckFull(nullptr, e);
}

void TQWeb::ConfigSummary(StrBuf* out)
{
    out->Append("port=");
    out->Append(EnvText("TQPORT"));
    out->Append(" webport=");
    out->Append(EnvText("TQWEBPORT"));
}

// The title shows the web port, not the TQPORT that is also required.
void TQWeb::ProcessName(StrBuf* out)
{
    if (StrPtr* v = settings->GetVar("PrettyNames"); v && *v == "false") {
        out->Set(execute);
        return;
    }
    out->Set("tqweb [");
    out->Append(name);
    out->Append("/");
    out->Append(EnvText("TQWEBPORT"));
    out->Append("]");
}

// ---- TQFtp

TQFtp::TQFtp(ServiceController* c, const StrPtr& n, StrBufDict* s, StrBufDict* env)
    : Server(c, n, ServiceTQFtp, s, env)
{
    typeName.Set("tqftpd");
    ApplySettings();
}

bool TQFtp::Validate(Error* e, int full)
{
    if (e->Test())
        return false;
    static const char* const required[] = { "TQPORT", "TQFTPPORT", nullptr };
    if (!CheckRequired(required, e) || !CheckUmask(e))
        return false;
    return !full || CheckFull(nullptr, e);
}

// "21" gives true, "2121" and "-21" give false.
bool TQFtp::StartsAsRoot()
{
    // Only a plain number can name a low port: any other text (empty, signed,
    // an address) must not make the gateway run as root.
    StrPtr port = EnvText("TQFTPPORT");
    // At most nine digits keeps the number far from overflow; a longer text is refused even if
    // leading zeros make its value small.
    if (port.IsEmpty() || port.Length() > 9)
        return false;
    for (int i = 0; i < port.Length(); ++i)
        if (port[i] < '0' || port[i] > '9')
            return false;
    return port.Atoi64() <= 1023;
}

// A gateway on a low port begins as root, so a process with uid 0 must still be recognised as this
// service, but only while the port calls for it.
bool TQFtp::AcceptsProcessUid(int processUid)
{
    return Server::AcceptsProcessUid(processUid) || (processUid == 0 && StartsAsRoot());
}

// For a low port the service is switched to root and told through -u which user to become. The
// port is examined only after Validate has found it present.
int TQFtp::Start(const char* options, int append, Error* e)
{
    if (!Validate(e, 1))
        return 0;
    if (StartsAsRoot()) {
        // Whatever is appended here runs as root: only root may add it.
        if (append && options && *options && getuid() != 0) {
            AddServiceMessage(RootOptionsRefused, e);
            return 0;
        }
        // The real owner must be copied into the arguments before the next lines replace it with
        // "root".
        StrBuf text("-u ");
        text.Append(owner);
        AppendArgs(text.Text());
        owner.Set("root");
        // Refreshes the data derived from the owner's name, which has just changed; a failed
        // lookup stops the start.
        LookupOwner(e);
        if (e->Test())
            return 0;
    }
    return Server::Start(options, append, e);
}

void TQFtp::ConfigSummary(StrBuf* out)
{
    out->Append("port=");
    out->Append(EnvText("TQPORT"));
    out->Append(" ftpport=");
    out->Append(EnvText("TQFTPPORT"));
}

void TQFtp::ProcessName(StrBuf* out)
{
    if (StrPtr* v = settings->GetVar("PrettyNames"); v && *v == "false") {
        out->Set(execute);
        return;
    }
    out->Set("tqftpd [");
    out->Append(name);
    out->Append("/");
    out->Append(EnvText("TQFTPPORT"));
    out->Append("]");
}

// ---- TQBroker

TQBroker::TQBroker(ServiceController* c, const StrPtr& n, StrBufDict* s, StrBufDict* env)
    : Server(c, n, ServiceTQBroker, s, env)
{
    typeName.Set("tqbroker");
    ApplySettings();
}

// No port variable is required; the broker is described by TQBROKEROPTIONS alone, and so its
// process name carries no port.
bool TQBroker::Validate(Error* e, int full)
{
    if (e->Test())
        return false;
    static const char* const required[] = { "TQBROKEROPTIONS", nullptr };
    if (!CheckRequired(required, e) || !CheckUmask(e))
        return false;
    return !full || CheckFull(nullptr, e);
}

void TQBroker::ConfigSummary(StrBuf* out)
{
    out->Append("options=");
    out->Append(EnvText("TQBROKEROPTIONS"));
}

void TQBroker::ProcessName(StrBuf* out)
{
    if (StrPtr* v = settings->GetVar("PrettyNames"); v && *v == "false") {
        out->Set(execute);
        return;
    }
    out->Set("tqbroker [");
    out->Append(name);
    out->Append("]");
}

// ---- TQDtg

TQDtg::TQDtg(ServiceController* c, const StrPtr& n, StrBufDict* s, StrBufDict* env)
    : Server(c, n, ServiceTQDtg, s, env)
{
    typeName.Set("tqdtg");
    ApplySettings();
}

bool TQDtg::Validate(Error* e, int full)
{
    if (e->Test())
        return false;
    static const char* const required[] = { "TQDTGROOT", "TQDTGMAPPING", nullptr };
    if (!CheckRequired(required, e) || !CheckUmask(e))
        return false;
    if (!full)
        return true;
    // The root is tested before its "repl" subdirectory, and the second test is skipped after a
    // failure, so one bad root is not reported twice.
    StrBuf root(EnvText("TQDTGROOT")), repl(root);
    repl.Append("/repl");
    CheckWritable(root, e);
    if (!e->Test())
        CheckWritable(repl, e);
    return !e->Test() && CheckFull(nullptr, e);
}

// Root "/tq/dtg", kind "run" and mapping "bugs" give "/tq/dtg/repl/run-bugs", inside the directory
// that a full Validate checks for writing.
void TQDtg::MarkerPath(const char* kind, StrBuf* out)
{
    out->Set(EnvText("TQDTGROOT"));
    out->Append("/repl/");
    out->Append(kind);
    out->Append("-");
    out->Append(EnvText("TQDTGMAPPING"));
}

void TQDtg::ConfigSummary(StrBuf* out)
{
    out->Append("root=");
    out->Append(EnvText("TQDTGROOT"));
    out->Append(" mapping=");
    out->Append(EnvText("TQDTGMAPPING"));
}

void TQDtg::ProcessName(StrBuf* out)
{
    if (StrPtr* v = settings->GetVar("PrettyNames"); v && *v == "false") {
        out->Set(execute);
        return;
    }
    out->Set("tqdtg [");
    out->Append(name);
    out->Append("]");
}

// ---- OtherServer

OtherServer::OtherServer(ServiceController* c, const StrPtr& n, StrBufDict* s, StrBufDict* env)
    : Server(c, n, ServiceOther, s, env)
{
    typeName.Set("other");
    ApplySettings();
}

// With no variables of its own to name, it passes null lists and relies on the checks common to
// all types.
bool OtherServer::Validate(Error* e, int full)
{
    if (e->Test())
        return false;
    if (!CheckRequired(nullptr, e) || !CheckUmask(e))
        return false;
    return !full || CheckFull(nullptr, e);
}

void OtherServer::ConfigSummary(StrBuf* out)
{
    out->Append("execute=");
    out->Append(execute);
}

// Both forms start with the program path, as there is no fixed program name for this type; the
// pretty form adds the service name in brackets.
void OtherServer::ProcessName(StrBuf* out)
{
    if (StrPtr* v = settings->GetVar("PrettyNames"); v && *v == "false") {
        out->Set(execute);
        return;
    }
    out->Set(execute);
    out->Append(" [");
    out->Append(name);
    out->Append("]");
}
