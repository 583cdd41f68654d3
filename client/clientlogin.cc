#include "client/clientlogin.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

#include "client/client.h"
#include "client/clientmsgs.h"
#include "client/clientuser.h"
#include "client/ssohandler.h"
#include "client/usertool.h"
#include "i18n/charsetapi.h"
#include "i18n/charsetcvt.h"
#include "i18n/transdict.h"
#include "net/netutils.h"
#include "net/portparser.h"
#include "support/commandpipe.h"
#include "support/commandrunner.h"
#include "support/error.h"
#include "support/md5.h"
#include "support/passwordcipher.h"
#include "support/strdict.h"
#include "support/strutil.h"
#include "support/ticketfile.h"

namespace {

Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

// Server levels from which the answers change form.
constexpr int kKeepsPasswordDigest = 19;  // above: the typed password's digest keys later ciphers
constexpr int kBindsPeerAddress = 28;     // above: answers also digest the address connected to
constexpr int kKnowsSsoExit = 46;         // from: the server understands an "exit" status

// The 32 upper-case hex digits of MD5 over the pieces in order.
void Md5Of(StrBuf& out, std::initializer_list<const StrPtr*> pieces)
{
    MD5 md5;
    for (const StrPtr* p : pieces)
        md5.Update(*p);
    out.Clear();
    md5.Final(out);
}

void Truncate(StrBuf& text, int length)
{
    if (text.Length() <= length)
        return;
    StrBuf cut;
    cut.Set(text.Text(), length);
    text.Set(cut);
}

// The server's address as this connection reached it, or null when the connection cannot tell.
const StrPtr* PeerAddress(Client* c)
{
    StrPtr* peer = c->GetPeerAddress(NetTextPort);
    return peer && peer->Length() && !(*peer == "unknown") ? peer : nullptr;
}

// A typed secret in the server's character set, as the server digests it.
void ToServerCharset(Client* c, StrBuf& text)
{
    CharSetCvt* cvt = CharSetCvt::MakeConverter(c->OutputCharset(), CharSetApi::UTF_8);
    if (!cvt)
        return;
    int length = 0;
    if (char* converted = cvt->ConvertAlloc(text.Text(), text.Length(), &length)) {
        text.Set(converted, length);
        delete[] converted;
    }
    delete cvt;
}

bool SameIpAddress(const StrPtr& a, const StrPtr& b)
{
    auto parse = [](const StrPtr& text, unsigned char out[16]) {
        StrBuf bare(text);
        if (bare.Length() > 1 && bare.Text()[0] == '[' && bare.Text()[bare.Length() - 1] == ']') {
            StrBuf inner;
            inner.Set(bare.Text() + 1, bare.Length() - 2);
            bare.Set(inner);
        }
        std::memset(out, 0, 16);
        in_addr v4;
        if (inet_pton(AF_INET, bare.Text(), &v4) == 1) {
            // As an IPv4-mapped IPv6 address, so that both forms of one address compare equal.
            out[10] = out[11] = 0xff;
            std::memcpy(out + 12, &v4, 4);
            return true;
        }
        return inet_pton(AF_INET6, bare.Text(), out) == 1;
    };
    unsigned char x[16], y[16];
    return parse(a, x) && parse(b, y) && std::memcmp(x, y, 16) == 0;
}

// Whether the address a server gives for itself names the server this connection reached: the
// address the user gave, or the host and port connected to. Tickets are filed and looked up
// under that name, so a server that named another address could replace or delete the user's
// tickets for other servers, or have this client answer with another server's ticket.
bool NamesConnectedServer(Client* c, const StrPtr& named)
{
    if (!named.Length())
        return false;
    StrBuf given(c->GetPort()), namedKey, givenKey;
    TicketFile::NormalisePort(named, namedKey);
    TicketFile::NormalisePort(given, givenKey);
    if (namedKey == givenKey)
        return true;
    NetPortParser claim(named), user(given);
    const StrPtr* peer = PeerAddress(c);
    if (!peer || claim.PortNum() <= 0)
        return false;
    NetPortParser actual(*peer);
    if (claim.PortNum() != actual.PortNum())
        return false;
    if (SameIpAddress(claim.Host(), actual.Host()))
        return true;
    return claim.Host().Length() && user.PortNum() == claim.PortNum() &&
           StrPtr::CompareNoCase(claim.Host().Text(), user.Host().Text()) == 0;
}

// The server-named ticket address when it names this connection's server, else null.
const StrPtr* TrustedServerAddress(Client* c)
{
    StrPtr* named = c->GetVar("serverAddress");
    return named && NamesConnectedServer(c, *named) ? named : nullptr;
}

void LowerIfServerIgnoresCase(Client* c, StrBuf& text)
{
    if (c->ServerIgnoresCase())
        StrUtil::Lower(text);
}

// A failure below fatal is the user's to see; a fatal one ends the dispatch.
void EndWithFailure(Client* c, Error* e)
{
    if (e->GetSeverity() < E_FATAL)
        c->HandlerError(e);
}

// --- "client-Prompt" -----------------------------------------------------------------------

bool MentionsPassword(const StrPtr& question)
{
    StrBuf lower(question);
    StrUtil::Lower(lower);
    return std::strstr(lower.Text(), "pass") != nullptr;
}

// Whether the answer leaves only as a digest. Only such an answer is sent again without asking:
// on request the server would otherwise get the user's last typed text back in clear, or under a
// cipher whose key it knows.
bool AnswerLeavesHashed(Client* c, const StrPtr& question)
{
    if (c->GetVar("digest"))
        return true;
    if (c->GetVar("mangle"))
        return false;
    return c->GetVar("noecho") || MentionsPassword(question);
}

// The question in dictionary form, in the user's character set when translating.
void ReadDictionaryQuestion(Client* c, Error& question)
{
    CharSetCvt* cvt = c->IsTranslating() && c->OutputCharset()
                          ? CharSetCvt::MakeConverter(CharSetApi::UTF_8, c->OutputCharset())
                          : nullptr;
    if (cvt) {
        Error ignored;
        TransDictQues dict(c, cvt, &ignored);
        question.ReadFromDict(&dict);
    } else {
        question.ReadFromDict(c);
    }
    question.Rebuild();
    delete cvt;
}

void DigestAnswer(Client* c, const StrPtr& answer, const StrPtr& salt)
{
    StrBuf x;
    Md5Of(x, { &answer });
    int level = c->GetPeerLevel();
    if (level > kKeepsPasswordDigest)
        c->LastPasswordDigest().Set(x);
    if (salt.Length()) {
        StrBuf y;
        Md5Of(y, { &x, &salt });
        x.Set(y);
    }
    if (const StrPtr* peer = PeerAddress(c)) {
        c->SetVar("daddr", *peer);
        if (level > kBindsPeerAddress) {
            StrBuf y;
            Md5Of(y, { &x, peer });
            x.Set(y);
        }
    }
    c->SetVar("data", x);
}

void MangleAnswer(Client* c, const StrPtr& answer, const StrPtr& mangle, Error* e)
{
    StrBuf keySource(mangle);
    if (StrPtr* user = c->GetVar("user"))
        keySource.Append(user);
    if (c->GetPeerLevel() > kKeepsPasswordDigest && c->LastPasswordDigest().Length()) {
        keySource.Append(c->LastPasswordDigest());
        if (c->GetVar("data2"))
            c->LastPasswordDigest().Clear();
    }
    StrBuf key, out;
    Md5Of(key, { &keySource });
    PasswordCipher cipher;
    cipher.Init();
    cipher.TransformAll(answer, key, out, e);
    if (!e->Test())
        c->SetVar("data", out);
}

void PlainAnswer(Client* c, StrBuf& answer, const StrPtr& question)
{
    if (answer.Length() && (c->GetVar("noecho") || MentionsPassword(question))) {
        StrBuf digest;
        Md5Of(digest, { &answer });
        answer.Set(digest);
    }
    c->VarsDict()->SetVar("data", answer);
}

} // namespace

void ClientPrompt(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearFstatPartial();
    c->ClearTransDicts();
    StrPtr* confirmVar = c->GetRequiredVar("confirm", e);
    if (!confirmVar)
        return;
    StrBuf confirm(*confirmVar);

    StrPtr* data = c->VarsDict()->GetVar("data");
    Error question;
    StrBuf questionText;
    if (data) {
        questionText.Set(*data);
    } else {
        ReadDictionaryQuestion(c, question);
        if (question.GetSeverity() == E_EMPTY) {
            c->VarsDict()->GetRequiredVar("data", e);
            return;
        }
        question.Format(&questionText, 0);
    }

    int noEcho = c->GetVar("noecho") ? 1 : 0;
    StrBuf answer;
    if (c->GetVar("noprompt") && AnswerLeavesHashed(c, questionText)) {
        answer.Set(c->LastAnswer());
    } else if (ClientUser* ui = c->GetUi()) {
        if (data)
            ui->Ask(questionText, &answer, noEcho, e);
        else
            ui->AskWithError(&question, &answer, noEcho, e);
    }
    if (e->Test()) {
        // The server waits for an answer whatever befell the question: an empty one ends its
        // exchange at once, where silence would hold the command until the server gives up.
        EndWithFailure(c, e);
        c->LastAnswer().Clear();
        StrBuf none;
        PlainAnswer(c, none, questionText);
        c->Confirm(&confirm);
        return;
    }
    c->LastAnswer().Set(answer);

    StrPtr* digest = c->GetVar("digest");
    StrPtr* mangle = c->GetVar("mangle");
    if ((digest || mangle) && answer.Length()) {
        if (c->IsTranslating())
            ToServerCharset(c, answer);
        if (c->GetVar("truncate"))
            Truncate(answer, 16);
        if (digest)
            DigestAnswer(c, answer, *digest);
        else
            MangleAnswer(c, answer, *mangle, e);
    } else {
        PlainAnswer(c, answer, questionText);
    }
    if (e->Test()) {
        EndWithFailure(c, e);
        return;
    }
    c->Confirm(&confirm);
}

// --- "client-Crypto" -----------------------------------------------------------------------

namespace {

// The answer to a challenge: MD5(token + MD5(secret)), bound to the address where the server
// level asks for it. A ticket or a stored digest (32 hex digits) is already the inner digest.
void ChallengeAnswer(Client* c, const StrPtr& secret, const StrPtr& token, const StrPtr& daddr, StrBuf& out)
{
    StrBuf p(secret);
    if (!StrUtil::IsHex32(p)) {
        if (c->IsTranslating())
            ToServerCharset(c, p);
        else if (c->GetVar("truncate"))
            Truncate(p, 16);
        StrBuf d;
        Md5Of(d, { &p });
        p.Set(d);
    }
    Md5Of(out, { &token, &p });
    if (c->GetPeerLevel() > kBindsPeerAddress && daddr.Length()) {
        StrBuf bound;
        Md5Of(bound, { &out, &daddr });
        out.Set(bound);
    }
}

StrPtr* ExtraVar(Client* c, const char* name)
{
    StrBufDict* extra = c->ExtraVars(false);
    return extra ? extra->GetVar(name) : nullptr;
}

// What a server in front of another (a proxy or replica) passes on: its own name and password
// digested with the challenge and the address it reached.
void ServerPart(Client* c, const StrPtr& svrname, const StrPtr& token)
{
    StrBuf pw2;
    if (StrPtr* given = ExtraVar(c, "password"))
        pw2.Set(*given);
    else
        pw2.Set(c->GetPassword(&svrname, 1));
    const StrPtr* peer = PeerAddress(c);
    if (!peer)
        return;
    StrBuf dhash;
    Md5Of(dhash, { &svrname, &pw2, &token, peer });
    if (svrname.Length())
        c->SetVar(StrPtr("svrname"), 0, svrname);
    c->SetVar(StrPtr("daddr"), 0, *peer);
    c->SetVar(StrPtr("dhash"), 0, dhash);
    for (const char* name : { "serverType", "serverID", "serverVersion" })
        if (StrPtr* v = ExtraVar(c, name))
            c->SetVar(StrPtr(name), 0, *v);
    if (StrPtr* port = ExtraVar(c, "port"))
        c->SetVar("listenAddr", *port);
}

} // namespace

void ClientCrypto(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* confirmVar = c->GetRequiredVar("confirm", e);
    StrPtr* tokenVar = confirmVar ? c->GetRequiredVar("token", e) : nullptr;
    if (!tokenVar)
        return;
    StrBuf confirm(*confirmVar), token(*tokenVar);

    StrPtr* userVar = c->GetVar("user");
    StrBuf user(userVar ? *userVar : StrPtr(""));
    LowerIfServerIgnoresCase(c, user);
    StrPtr* svrnameVar = ExtraVar(c, "svrname");
    StrBuf svrname(svrnameVar ? *svrnameVar : StrPtr(""));
    LowerIfServerIgnoresCase(c, svrname);
    const StrPtr* named = TrustedServerAddress(c);
    c->SetTicketKeyAddress(named ? *named : StrPtr(""));

    StrPtr* ipaddr = ExtraVar(c, "ipaddr");
    StrPtr* port = ExtraVar(c, "port");
    StrBuf daddr;
    if (port && svrnameVar && ipaddr)
        daddr.Set(*port);
    else if (const StrPtr* peer = PeerAddress(c))
        daddr.Set(*peer);
    if (daddr.Length())
        c->SetVar("daddr", daddr);

    // An answer made from the user's password or ticket goes only where the connection is
    // known to reach the user's own side; elsewhere the challenge is answered as by a user
    // without one.
    bool speaks = c->ReachesUser();
    StrBuf pw;
    if (speaks)
        pw.Set(c->GetPassword(userVar ? &user : nullptr));
    bool relayed = svrnameVar && ipaddr;
    if (relayed)
        c->SetVar("caddr", *ipaddr);
    if (!pw.Length()) {
        c->SetVar("token", StrPtr(""));
    } else {
        StrBuf answer;
        ChallengeAnswer(c, pw, token, daddr, answer);
        c->SetVar("token", answer);
        StrBuf explicitPw(c->GetExplicitPassword());
        if (explicitPw.Length() && !(explicitPw == pw)) {
            ChallengeAnswer(c, explicitPw, token, daddr, answer);
            c->SetVar("token2", answer);
        }
    }
    if (relayed && speaks)
        ServerPart(c, svrname, token);
    c->InvokeDuplex(confirm.Text());
}

// --- "client-SetPassword" ------------------------------------------------------------------

namespace {

// The ticket arrives masked with the cipher of a digest under the user's password digest.
void UnmaskTicket(Client* c, bool typedKey, const StrPtr& digest, StrBuf& data, Error* e)
{
    StrBuf key;
    if (typedKey && c->LastPasswordDigest().Length()) {
        key.Set(c->LastPasswordDigest());
    } else {
        key.Set(c->GetPassword());
        if (!StrUtil::IsHex32(key)) {
            StrBuf d;
            Md5Of(d, { &key });
            key.Set(d);
        }
    }
    StrBuf input(digest), mask;
    PasswordCipher cipher;
    cipher.Init();
    cipher.Transform(input, key, mask, 0, StrUtil::IsHex32(input) ? 1 : 0, e);
    if (!e->Test())
        PasswordCipher::XorHex(data, mask, e);
}

// Only an interface that asked for tickets to be shown gets one: anywhere else a ticket shown
// could end up in a log.
void ShowTicket(Client* c, const StrPtr& ticket)
{
    ClientUser* ui = c->GetUi();
    if (!ui || !ui->ShowsTickets())
        return;
    Error m;
    m.Set(MsgClient::ShowTicket).AddArg(ticket);
    ui->ReportMessage(&m);
}

void FileTicket(Client* c, const StrPtr& user, const StrPtr& ticket, Error* e)
{
    const StrPtr* named = TrustedServerAddress(c);
    StrBuf address(named ? *named : c->GetPort());
    StrBuf path(c->GetTicketFile());
    TicketFile file(path);
    file.Update(address, user, ticket, 0, e);
    c->UseTicket(address, user, ticket);
}

void RemoveTickets(Client* c, const StrPtr& user, Error* e)
{
    StrBuf path(c->GetTicketFile());
    if (const StrPtr* named = TrustedServerAddress(c)) {
        TicketFile file(path);
        file.Update(*named, user, StrPtr(""), 1, e);
        if (e->Test())
            return;
    }
    TicketFile file(path);
    file.Update(c->GetPort(), user, StrPtr(""), 1, e);
}

} // namespace

void ClientSetPassword(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* dataVar = c->GetRequiredVar("data", e);
    if (!dataVar)
        return;
    StrBuf data(*dataVar);
    StrPtr* userVar = c->GetVar("user");
    bool typedKey = c->GetVar("userChanged") || !userVar ||
                    StrPtr::CompareByMode(userVar->Text(), c->GetUser().Text()) == 0;
    if (StrPtr* digest = c->GetVar("digest")) {
        UnmaskTicket(c, typedKey, *digest, data, e);
        if (e->Test())
            return;
    }
    c->LastPasswordDigest().Clear();
    if (c->GetVar("noprompt"))
        c->LastAnswer().Clear();
    if (c->GetVar("output")) {
        ShowTicket(c, data);
        return;
    }
    StrBuf user(userVar ? *userVar : StrPtr(TicketAnyUser));
    if (userVar)
        LowerIfServerIgnoresCase(c, user);
    StrPtr* how = c->GetVar("data2");
    bool filing = how && (*how == "login" || *how == "logout");
    if (filing && !c->SavesSettings()) {
        e->Set(MsgClient::TicketFileKept);
        c->HandlerError(e);
        return;
    }
    if (how && *how == "login") {
        FileTicket(c, user, data, e);
    } else if (how && *how == "logout") {
        RemoveTickets(c, user, e);
    } else {
        c->DefinePassword(data.Text(), e);
        e->Clear();
    }
}

// --- "client-SSO" --------------------------------------------------------------------------

namespace {

void SetSsoAnswer(StrBuf& sso, const StrPtr& text)
{
    sso.Set(text);
    Truncate(sso, kSsoMaxLength);
}

// False when the handler leaves the step to the TQLOGINSSO program.
bool AskSsoHandler(Client* c, SsoHandler* handler, StrDict& vars, StrBuf& status, StrBuf& sso)
{
    StrBuf result;
    int decision = handler->Authorize(&vars, kSsoMaxLength, &result);
    if (decision == SsoHandler::Exit && c->GetPeerLevel() < kKnowsSsoExit) {
        status.Set("fail");
        sso.Set("Client aborted SSO");
        return true;
    }
    switch (decision) {
    case SsoHandler::Pass: status.Set("pass"); break;
    case SsoHandler::Fail: status.Set("fail"); break;
    case SsoHandler::Unset: status.Set("unset"); break;
    case SsoHandler::Exit: status.Set("exit"); break;
    case SsoHandler::UseProgram: return false;
    default: break;
    }
    if (decision == SsoHandler::Unset || decision == SsoHandler::Exit)
        sso.Clear();
    else
        SetSsoAnswer(sso, result);
    return true;
}

// The program's words are expanded one by one, so that a server's value stays inside the word
// it was put in and never adds words; no shell reads the result.
void RunSsoProgram(Client* c, StrDict& vars, StrBuf& status, StrBuf& sso)
{
    const StrPtr& program = c->GetLoginSso();
    if (program == "unset") {
        status.Set("unset");
        sso.Clear();
        return;
    }
    ToolArgs words;
    UserTool::ExpandTemplate(program, &vars, words);
    if (words.empty()) {
        status.Set("fail");
        sso.Clear();
        return;
    }
    CommandArgv argv;
    for (const StrBuf& w : words)
        argv.AddArg(w);
    StrPtr* input = vars.GetVar("data");
    StrBuf output;
    Error e;
    CommandPipe pipe;
    int exitStatus = pipe.RunWithIo(argv, input ? *input : StrPtr(""), &output, &e);
    status.Set(exitStatus == 0 && !e.Test() ? "pass" : "fail");
    SetSsoAnswer(sso, output);
}

} // namespace

void ClientSso(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* confirmVar = c->GetRequiredVar("confirm", e);
    if (!confirmVar)
        return;
    StrBuf confirm(*confirmVar);
    StrBufDict vars;
    StrPtr name, value;
    for (int i = 0; c->GetAt(i, &name, &value); ++i)
        vars.SetVar(name, value);
    vars.SetVar("TQPORT", c->GetPort());
    for (const char* added : { "ssoArgs", "data" })
        if (!vars.GetVar(added))
            vars.SetVar(added, "");

    StrBuf status, sso;
    ClientUser* ui = c->GetUi();
    SsoHandler* handler = ui ? ui->GetSsoHandler() : nullptr;
    // A sign-on answer speaks for the user: none goes where the connection is not known to
    // reach the user's own side.
    if (!c->ReachesUser())
        status.Set("fail");
    else if (!handler || !AskSsoHandler(c, handler, vars, status, sso))
        RunSsoProgram(c, vars, status, sso);
    if (status.Length())
        c->SetVar("status", status);
    c->SetVar("sso", sso);
    c->Confirm(&confirm);
}
