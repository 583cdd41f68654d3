#include "client/clientaltsync.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/clientaltsyncmsgs.h"
#include "client/clientuser.h"
#include "i18n/charsetvalid.h"
#include "net/msgs.h"
#include "rpc/rpcservice.h"
#include "support/error.h"
#include "support/settingstable.h"
#include "support/strdict.h"
#include "support/strutil.h"
#include "support/vararray.h"
#include "support/stopwatch.h"

using nlohmann::json;

namespace {

const StrPtr kHandleName("altSyncHandle");
const char kQuit[] = "{\"altSync\":\"quit\"}\n";
constexpr int kMaxWords = CommandRunner::MaxArgs;  // one more than a vector may hold
constexpr int kMaxNames = 128;
constexpr int kSliceMs = 500;

// Variables of a request that never reach the agent.
bool Withheld(const StrPtr& name)
{
    static const char* const never[] = { "func", "func2", "state", "handle", "decline", "confirm", "message", "message2" };
    for (const char* n : never)
        if (name == n)
            return true;
    return std::strncmp(name.Text(), "Rec", 3) == 0;
}

// The words of a comma-separated list, at most kMaxNames of them.
int SplitNames(const StrPtr& list, StrBuf& store, char** names)
{
    StrBuf text(list);
    return StrUtil::SplitWords(store, text.Text(), names, kMaxNames, ',');
}

bool Listed(const StrPtr& name, char** names, int count)
{
    for (int i = 0; i < count; ++i)
        if (name == names[i])
            return true;
    return false;
}

// A whole number that does not begin with '0' (unless it is the one digit) becomes an integer,
// so that "007" keeps its zeros; one beyond 64 bits stays text.
json JsonValue(const StrPtr& value)
{
    const char* t = value.Text();
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    bool whole = int(std::strlen(t)) == value.Length() && value.IsNumeric();
    if (whole && (value.Length() == 1 || t[0] != '0')) {
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(t, &end, 10);
        if (errno != ERANGE && end && *end == 0)
            return n;
    }
    return std::string(t, size_t(value.Length()));
}

std::string JsonText(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The request as one compact JSON line. A name that is not valid UTF-8 refuses the request:
// its bad bytes would be replaced, and two names that differ only there would become one
// member twice, of which the agent keeps one.
bool RequestLine(StrBufDict& vars, std::string* text, Error* e)
{
    json request = json::object();
    StrPtr name, value;
    for (int i = 0; vars.GetAt(i, &name, &value); ++i) {
        std::string key(name.Text(), size_t(name.Length()));
        CharSetUTF8Valid valid;
        const char* end = nullptr;
        if (valid.Check(name.Text(), name.Length(), &end) != 1) {
            e->Set(MsgAltSync::BadName) << JsonText(json(key)).c_str();
            return false;
        }
        request[key] = JsonValue(value);
    }
    *text = JsonText(request) + "\n";
    return true;
}

// Milliseconds a reply or an agent's end is awaited; -1 without a bound.
int WaitLimitMs()
{
    int seconds = SettingsTable::Value(TuneNetMaxwait);
    return seconds > 0 ? (seconds > 2000000 ? 2000000000 : seconds * 1000) : -1;
}

// The slice to wait next before `deadline` (-1: none); 0 once it has passed.
int NextSlice(int64_t deadline)
{
    if (deadline < 0)
        return kSliceMs;
    int64_t left = deadline - MonotonicMs();
    return left <= 0 ? 0 : int(left < kSliceMs ? left : kSliceMs);
}

// A write with SIGPIPE held back, so that an agent that has gone gives EPIPE here instead of
// ending the process; a SIGPIPE that the write raised is taken off the pending set again.
ssize_t WriteQuietly(int fd, const char* p, size_t n)
{
    sigset_t pipeOnly, old, pendingNow;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    sigpending(&pendingNow);
    bool wasPending = sigismember(&pendingNow, SIGPIPE);
    ssize_t w;
    do
        w = ::write(fd, p, n);
    while (w < 0 && errno == EINTR);
    int saved = errno;
    if (w < 0 && saved == EPIPE && !wasPending) {
        timespec zero {};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return w;
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void CopyMember(StrDict* result, const std::string& name, const json& v)
{
    StrPtr n(name.data(), int(name.size()));
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        result->SetVar(n, StrPtr(s.data(), int(s.size())));
    } else if (v.is_boolean()) {
        result->SetVar(n, StrPtr(v.get<bool>() ? "true" : "false"));
    } else if (v.is_number_integer()) {
        std::string s = v.dump();
        result->SetVar(n, StrPtr(s.data(), int(s.size())));
    }
}

} // namespace

ClientAltSyncHandler::ClientAltSyncHandler(Client* client) : client(client) {}

ClientAltSyncHandler::~ClientAltSyncHandler()
{
    if (started) {
        Error ignored;
        Stop(&ignored);
    }
    CloseChannel(nullptr);
    Reap(true);
}

ClientAltSyncHandler* ClientAltSyncHandler::Find(Client* client)
{
    if (HandleEntry* entry = client->Handles().Find(kHandleName, nullptr))
        return dynamic_cast<ClientAltSyncHandler*>(entry->holder);
    return nullptr;
}

ClientAltSyncHandler* ClientAltSyncHandler::Get(Client* client, Error* e)
{
    HandleTable& table = client->Handles();
    if (ClientAltSyncHandler* held = Find(client))
        return held;
    if (client->GetAltSync() == "unset")
        return nullptr;
    auto* handler = new ClientAltSyncHandler(client);
    if (!table.Install(kHandleName, handler, e)) {
        delete handler;
        return nullptr;
    }
    return handler;
}

// Variables of the request being dispatched, in the form the agent gets them.
void ClientAltSyncHandler::CollectRequest(StrBufDict& out)
{
    StrBuf store;
    char* names[kMaxNames];
    int count = -1;
    if (StrPtr* only = client->GetVar("altSyncVars"))
        count = SplitNames(*only, store, names);
    StrPtr name, value;
    for (int i = 0; client->GetAt(i, &name, &value); ++i) {
        if (name.Length() == 0 || Withheld(name) || (count >= 0 && !Listed(name, names, count)))
            continue;
        out.SetVar(name, value);
    }
    out.SetVar("port", client->GetPort());
    out.SetVar("client", client->GetClient());
    out.SetVar("user", client->GetUser());
    out.SetVar("server", client->GetPeerLevel());
}

void ClientAltSyncHandler::Start(Error* e)
{
    if (started) {
        Error ignored;
        Stop(&ignored);
    }
    StrBufDict values;
    CollectRequest(values);
    values.SetVar("TQPORT", client->GetPort());
    values.SetVar("TQCLIENT", client->GetClient());
    StrBuf agent(client->GetAltSync());
    socketMode = std::strncmp(agent.Text(), "pipe:", 5) == 0;
    if (socketMode)
        Connect(StrPtr(agent.Text() + 5, agent.Length() - 5), e);
    else
        Spawn(agent, values, e);
    if (e->Test()) {
        e->AddMessage(MsgAltSync::StartFailed);
        CloseChannel(nullptr);
        Reap(true);
    }
    started = true;
}

// "pipe:" names a Unix-domain socket that the agent listens on: a named pipe would carry one
// direction only, and the agent's reply could not be told from the request read back.
void ClientAltSyncHandler::Connect(const StrPtr& path, Error* e)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (path.Length() == 0 || size_t(path.Length()) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        e->AddOsError("connect", StrBuf(path).Text());
        return;
    }
    std::memcpy(addr.sun_path, path.Text(), size_t(path.Length()));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        e->AddOsError("socket", StrBuf(path).Text());
        return;
    }
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        e->AddOsError("connect", StrBuf(path).Text());
        ::close(fd);
        return;
    }
    readFd = writeFd = fd;
}

// The command's words are run as they are, without a shell. Placeholders are filled in each
// word but the program's own, and a value stays inside the word it was named in.
void ClientAltSyncHandler::Spawn(const StrPtr& line, StrBufDict& values, Error* e)
{
    StrBuf store;
    std::unique_ptr<char*[]> words(new char*[kMaxWords + 1]);
    StrBuf text(line);
    int count = StrUtil::SplitBlank(store, text.Text(), words.get(), kMaxWords);
    CommandArgv argv;
    for (int i = 0; i < count; ++i) {
        if (i == 0) {
            argv.AddArg(words[0]);
            continue;
        }
        StrBuf expanded;
        StrUtil::ExpandWithFallback(expanded, StrPtr(words[i]), &values, nullptr);
        argv.AddArg(expanded);
    }
    int fds[2] = { -1, -1 };
    runner.Run(argv, CmdPipes | CmdOwnStderr, fds, e);
    if (e->Test())
        return;
    readFd = fds[0];
    writeFd = fds[1];
    ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) | O_NONBLOCK);
}

void ClientAltSyncHandler::CloseChannel(Error* e)
{
    bool shared = readFd == writeFd;
    if (writeFd >= 0 && ::close(writeFd) != 0 && e)
        e->AddOsError("close", "AltSync");
    writeFd = -1;
    if (shared)
        readFd = -1;
    CloseFd(readFd);
}

// The child's exit status. Waits at most net.maxwait seconds when that is set (then, or at
// once when `force`, the child is told to end, and killed if it will not).
int ClientAltSyncHandler::Reap(bool force)
{
    if (!runner.Pid())
        return 0;
    int limit = force ? 0 : WaitLimitMs();
    if (limit >= 0) {
        int64_t deadline = MonotonicMs() + limit;
        while (MonotonicMs() < deadline && !runner.PollExit(10)) {
        }
        if (!runner.PollExit(0)) {
            runner.Terminate();
            if (!runner.PollExit(1000))
                ::kill(runner.Pid(), SIGKILL);
        }
    }
    return runner.Wait();
}

bool ClientAltSyncHandler::IsAlive()
{
    if (!started || writeFd < 0)
        return false;
    if (!socketMode)
        return !runner.PollExit(0);
    pollfd p { readFd, POLLIN | POLLRDHUP, 0 };
    if (::poll(&p, 1, 0) < 0)
        return false;
    if (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))
        return false;
    if (p.revents & POLLIN) {
        char c;
        return ::recv(readFd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return true;
}

int ClientAltSyncHandler::Stop(Error* e)
{
    if (IsAlive())
        Send(StrPtr(kQuit), e);
    int result;
    if (socketMode) {
        // The path is the user's to keep: the agent listens on it for the next connection.
        Error closing;
        CloseChannel(&closing);
        result = closing.Test() ? 1 : 0;
    } else {
        CloseChannel(nullptr);
        result = Reap(false);
    }
    started = false;
    pending.Clear();
    return result;
}

bool ClientAltSyncHandler::Send(const StrPtr& text, Error* e, size_t* written)
{
    const char* p = text.Text();
    size_t left = size_t(text.Length());
    if (written)
        *written = 0;
    int64_t limit = WaitLimitMs();
    int64_t deadline = limit < 0 ? -1 : MonotonicMs() + limit;
    while (left) {
        ssize_t w = socketMode ? ::send(writeFd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT)
                               : WriteQuietly(writeFd, p, left);
        if (w > 0) {
            p += w;
            left -= size_t(w);
            if (written)
                *written += size_t(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            e->AddOsError("write", "AltSync");
            return false;
        }
        int slice = NextSlice(deadline);
        if (slice == 0) {
            errno = ETIMEDOUT;
            e->AddOsError("write", "AltSync");
            return false;
        }
        pollfd pfd { writeFd, POLLOUT, 0 };
        ::poll(&pfd, 1, slice);
    }
    return true;
}

int ClientAltSyncHandler::ReadLine(StrBuf* line, Error* e)
{
    int64_t limit = WaitLimitMs();
    int64_t deadline = limit < 0 ? -1 : MonotonicMs() + limit;
    for (;;) {
        if (const char* nl = static_cast<const char*>(std::memchr(pending.Text(), '\n', size_t(pending.Length())))) {
            int length = int(nl - pending.Text());
            line->Set(pending.Text(), length);
            StrBuf rest(StrPtr(nl + 1, pending.Length() - length - 1));
            pending.Set(rest);
            return 1;
        }
        char buffer[4096];
        ssize_t n = socketMode ? ::recv(readFd, buffer, sizeof buffer, MSG_DONTWAIT)
                               : ::read(readFd, buffer, sizeof buffer);
        if (n > 0) {
            pending.Append(buffer, int(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            if (n < 0)
                e->AddOsError("read", "AltSync");
            // A last line without its line end still counts.
            if (n == 0 && pending.Length()) {
                line->Set(pending);
                pending.Clear();
                return 1;
            }
            return 0;
        }
        int slice = NextSlice(deadline);
        if (slice == 0)
            return -1;
        pollfd pfd { readFd, POLLIN, 0 };
        ::poll(&pfd, 1, slice);
    }
}

void ClientAltSyncHandler::Report(Error* e)
{
    if (!e->Test())
        return;
    if (ClientUser* ui = client->GetUi())
        ui->ReportMessage(e);
    e->Clear();
}

int ClientAltSyncHandler::Exchange(Error* e, StrDict* result, int* pass)
{
    if (result)
        result->Clear();
    if (pass)
        *pass = 0;
    StrPtr* altSync = client->GetRequiredVar("altSync", e);
    if (!altSync)
        return -1;
    StrBuf mode(*altSync);
    StrBufDict vars;
    CollectRequest(vars);
    std::string text;
    if (!RequestLine(vars, &text, e)) {
        Report(e);
        return 1;
    }
    bool fresh = !IsAlive();
    if (fresh) {
        Start(e);
        if (e->Test())
            return -1;
    }
    StrPtr line(text.data(), int(text.size()));

    StrBuf reply;
    bool untouched = false;
    int got = SendAndRead(line, &reply, &untouched, e);
    if (got == 0 && !fresh && untouched) {
        // An agent that ended while it was idle is found out only now: one new start. One that
        // may have read any of the request may have acted on it, and is not asked twice.
        Error stopping;
        Stop(&stopping);
        e->Clear();
        Start(e);
        if (e->Test())
            return -1;
        got = SendAndRead(line, &reply, &untouched, e);
    }
    int r = got > 0 ? JudgeReply(reply, mode, result, pass, e) : NoReply(got, e);
    pending.Clear();
    if (!e->Test() && r == 0 && mode == "check")
        if (StrPtr* root = client->GetVar("clientRoot"))
            clientRoot.Set(*root);
    Report(e);
    return r;
}

int ClientAltSyncHandler::SendAndRead(const StrPtr& line, StrBuf* reply, bool* untouched, Error* e)
{
    Error sending;
    size_t written = 0;
    Send(line, &sending, &written);
    *untouched = written == 0;
    return ReadLine(reply, e);
}

// An agent that ends, closes or stays silent without answering fails the step, also when it
// ends with status 0. One that is still there is not asked again.
int ClientAltSyncHandler::NoReply(int got, Error* e)
{
    e->Set(MsgAltSync::AgentError) << (got < 0 ? "no reply within net.maxwait" : "agent ended without a reply");
    int status = 0;
    if (got < 0) {
        CloseChannel(nullptr);
        status = socketMode ? 1 : Reap(true);
        started = false;
    } else if (started) {
        Error stopping;
        status = Stop(&stopping);
    }
    return status ? status : 1;
}

int ClientAltSyncHandler::JudgeReply(StrBuf& text, const StrPtr& mode, StrDict* result, int* pass, Error* e)
{
    if (text.Length() && text.Text()[text.Length() - 1] == '\r') {
        StrBuf trimmed(StrPtr(text.Text(), text.Length() - 1));
        text.Set(trimmed);
    }
    json reply = json::parse(text.Text(), text.Text() + text.Length(), nullptr, false);
    if (reply.is_discarded()) {
        e->Set(MsgAltSync::InvalidJson) << text;
        return 1;
    }
    const json* res = reply.is_object() && reply.contains("result") ? &reply["result"] : nullptr;
    if (!res || !(res->is_string() || res->is_boolean() || res->is_number_integer())) {
        e->Set(MsgAltSync::MissingResult) << text;
        return 1;
    }
    int r = 0;
    if (res->is_string()) {
        const std::string& s = res->get_ref<const std::string&>();
        if (s == "pass") {
            if (pass)
                *pass = 1;
        } else if (s == "error") {
            r = 1;
        } else if (s != "success") {
            e->Set(MsgAltSync::InvalidResult) << text;
            return 1;
        }
    } else if (res->is_boolean()) {
        r = res->get<bool>() ? 0 : 1;
    } else {
        // A code beyond an int still fails, as 1.
        bool small = res->is_number_unsigned() ? res->get<uint64_t>() < 2147483647ULL
                                               : res->get<int64_t>() > -2147483647LL && res->get<int64_t>() < 2147483647LL;
        r = !small ? 1 : res->is_number_unsigned() ? int(res->get<uint64_t>()) : int(res->get<int64_t>());
    }
    std::string member(mode.Text(), size_t(mode.Length()));
    if (pass && reply.contains(member) && reply[member] == "pass")
        *pass = 1;
    if (r && !e->Test() && reply.contains("error")) {
        // Text from the agent is shown as it is; any other value as the JSON it is.
        const json& why = reply["error"];
        e->Set(MsgAltSync::AgentError) << (why.is_string() ? why.get<std::string>() : JsonText(why)).c_str();
    }
    if (result && !e->Test())
        for (auto it = reply.begin(); it != reply.end(); ++it)
            CopyMember(result, it.key(), it.value());
    return r;
}

int ClientAltSyncHandler::CheckFile(Client* client, StrBuf* status, Error* e)
{
    // The agent's word answers for the user: a server not known to be on the user's own side
    // gets the local check, as if no agent were set.
    if (!client->GetVar("altSync") || !client->ReachesUser())
        return 0;
    ClientAltSyncHandler* handler = Get(client, e);
    if (e->Test())
        return -1;
    if (!handler)
        return 0;
    StrBufDict answer;
    if (handler->Exchange(e, &answer, nullptr) != 0) {
        client->HandlerError(e);
        return 0;
    }
    StrPtr* said = answer.GetVar("checkFile");
    if (said && *said == "exists")
        return 0;
    if (said && (*said == "same" || *said == "missing" || *said == "virtual"))
        status->Set(*said);
    else
        status->Set("exists");
    return 1;
}

// --- "client-AltSync" ------------------------------------------------------------------------

namespace {

struct AltSyncRequest {
    StrBuf altSync;
    StrBuf confirm, decline, results;
    bool hasConfirm = false, hasDecline = false, hasResults = false;
    const RpcDispatch* passThrough = nullptr;
};

void Take(Client* c, const char* name, StrBuf& into, bool& present)
{
    if (StrPtr* v = c->GetVar(name)) {
        into.Set(*v);
        present = true;
    }
}

bool ReadAltSyncRequest(Client* c, AltSyncRequest& r, Error* e)
{
    StrPtr* altSync = c->GetRequiredVar("altSync", e);
    if (!altSync)
        return false;
    r.altSync.Set(*altSync);
    Take(c, "confirm", r.confirm, r.hasConfirm);
    Take(c, "decline", r.decline, r.hasDecline);
    Take(c, "altSyncResults", r.results, r.hasResults);
    if (StrPtr* pass = c->GetVar("passFunc")) {
        StrBuf name(*pass);
        r.passThrough = c->Service()->Dispatchers()->Find(name.Text());
        if (!r.passThrough)
            e->Set(MsgNet::Unregistered) << name;
    }
    return !e->Test();
}

// The results the server asked for as reply variables; "name*" stands for name0, name1 ...
// up to the first one missing.
void SetResults(Client* c, const StrPtr& list, StrBufDict& results)
{
    StrBuf store;
    char* names[kMaxNames];
    int count = SplitNames(list, store, names);
    for (int i = 0; i < count; ++i) {
        StrPtr name(names[i]);
        if (name.Length() && names[i][name.Length() - 1] == '*') {
            StrBuf base(StrPtr(names[i], name.Length() - 1));
            for (int k = 0;; ++k) {
                StrBuf indexed(base);
                indexed.Append(std::to_string(k).c_str());
                StrPtr* v = results.GetVar(indexed);
                if (!v)
                    break;
                c->SetVar(indexed, *v);
            }
        } else if (StrPtr* v = results.GetVar(name)) {
            c->SetVar(name, *v);
        }
    }
}

void AnswerAsAck(Rpc* rpc, Error* e)
{
    Client* c = static_cast<Client*>(rpc);
    if (const RpcDispatch* ack = c->Service()->Dispatchers()->Find("client-Ack"))
        ack->handler(rpc, e);
}

} // namespace

void ClientAltSync(Rpc* rpc, Error* e)
{
    Client* c = static_cast<Client*>(rpc);
    c->ClearTransDicts();
    AltSyncRequest request;
    if (!ReadAltSyncRequest(c, request, e))
        return;
    // The agent's answers speak for the user: a server not known to be on the user's own side
    // is answered as if no agent were set.
    ClientAltSyncHandler* handler = c->ReachesUser() ? ClientAltSyncHandler::Get(c, e) : nullptr;
    if (!handler && !e->Test()) {
        c->SetVar("status", "unset");
        if (request.hasDecline || request.hasConfirm)
            c->Confirm(request.hasDecline ? &request.decline : &request.confirm, "status");
        return;
    }
    StrBufDict results;
    int pass = 0;
    int r = handler ? handler->Exchange(e, request.hasResults ? &results : nullptr, &pass) : -1;
    if (r != 0) {
        if (e->Test()) {
            if (ClientUser* ui = c->GetUi())
                ui->ReportError(e);
            e->Clear();
        }
        return;
    }
    if (pass) {
        // A request passed on to this same handler would ask the agent again without end.
        if (request.passThrough && request.passThrough->handler != ClientAltSync) {
            request.passThrough->handler(rpc, e);
            return;
        }
        e->Set(MsgAltSync::NoPassthrough) << request.altSync;
        c->HandlerError(e);
        c->SetVar("status", "fail");
    } else {
        if (request.hasResults)
            SetResults(c, request.results, results);
        c->SetVar("status", "pass");
    }
    if (request.hasConfirm)
        AnswerAsAck(rpc, e);
}
