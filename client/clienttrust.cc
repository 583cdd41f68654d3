/*
 * Takes one trust command from its words to a changed trust file, a listing or a refusal. Run
 * parses the options and picks the addresses first, because the later steps read the flags,
 * marker, fingerprint and display text these leave in members. Check then sorts the server's key
 * into an outcome, and Decide turns outcome and options into an addition, a removal or a counted
 * refusal. A key that is already trusted reaches Decide only with -i.
 */
#include "client/clienttrust.h"

#include <cstring>
#include <vector>

#include "client/client.h"
#include "client/clienttrustmsgs.h"
#include "client/clientuser.h"
#include "net/msgs.h"
#include "net/netutils.h"
#include "net/sslcredentials.h"
#include "support/logger.h"
#include "support/options.h"
#include "support/settingstable.h"
#include "support/ticketfile.h"
#include "support/vararray.h"

namespace {

// Long forms admitted: value, status, yes, no, replacement (-d and -f have none).
const int kLongCodes[] = { 1175, 1121, 1173, 1174, 1176, 0 };

const char* kPrompt = "Are you sure you want to establish trust (yes/no)? ";

// Looks at the first message id alone; an Error that holds no message matches nothing.
bool FirstIs(const Error& e, const MessageId& id)
{
    const MessageId* first = e.GetIdCount() ? e.GetId(0) : nullptr;
    return first && first->Subsystem() == id.Subsystem() && first->SubCode() == id.SubCode();
}

} // namespace

ClientTrust::ClientTrust(Client* c, ClientUser* u) : client(c), ui(u) {}

// e merely carries the text to the default interface. It is cleared afterwards so that showing
// help doesn't look like a failure to the caller.
void ClientTrust::PrintHelp(Error* e)
{
    ClientUser user;
    e->Set(MsgClientTrust::Help);
    user.ReportMessage(e);
    e->Clear();
}

void ClientTrust::Run(Error* e)
{
    ProcessLogger.SetTag("trust");
    CommandOptions opts;
    if (!ParseOptions(opts, e))
        return;
    if (help) {
        Error text;
        text.Set(MsgClientTrust::Help);
        ui->ReportMessage(&text);
        return;
    }
    client->GetPeerFingerprint(fingerprint);
    // ChooseAddresses uses the credentials without a null test, so a connection that has none must
    // end here. The user gets the message and e is left alone.
    if (fingerprint.IsEmpty() || !client->GetPeerCredentials()) {
        Error text;
        text.Set(MsgClientTrust::OnlySsl);
        ui->ReportMessage(&text);
        return;
    }
    if (!ChooseAddresses(e))
        return;
    if (list) {
        ListEntries();
        return;
    }
    Outcome outcome = Check();
    if (outcome == Trusted && !install) {
        if (remove) {
            Remove(e);
            return;
        }
        Write(StrBuf("Trust already established.\n"));
        return;
    }
    Decide(outcome, e);
}

bool ClientTrust::ParseOptions(CommandOptions& opts, Error* e)
{
    std::vector<StrPtr> words;
    if (StrPtrArray* argv = client->GetArgv())
        for (int i = 0; i < argv->Count(); ++i)
            words.push_back(*argv->Get(i));
    int argc = int(words.size());
    StrPtr* argv = words.data();
    opts.Parse(argc, argv, "hyndflri:", kLongCodes, CommandOptions::NoArguments, MsgClientTrust::Usage, e);
    if (e->Test())
        return false;
    yes = opts.FindValue('y');
    no = opts.FindValue('n');
    remove = opts.FindValue('d');
    list = opts.FindValue('l');
    help = opts.FindValue('h');
    force = opts.FindValue('f');
    replacement = opts.FindValue('r');
    if (StrPtr* v = opts.FindValue('i')) {
        install = true;
        installValue.Set(*v);
    }
    // Counts the flags that each choose what the run does: -y with -d makes 2 and is refused, as
    // is -i with a single one of them. -f and -r are not counted, so they combine with the others.
    int exclusive = yes + no + remove + list + help;
    if (exclusive > 1 || (install && exclusive)) {
        e->Set(MsgOptions::TooManyOptions);
        e->Set(MsgClientTrust::Usage);
        return false;
    }
    // Listing, adding and removing all use this marker, so -r turns the whole run to the second
    // kind of entry.
    marker = TicketTrustMarkers[replacement ? 1 : 0];
    return true;
}

// The connected address is always the key; the written one joins it when the
// certificate names that host, or replaces it when the settings ask for names only.
bool ClientTrust::ChooseAddresses(Error* e)
{
    StrPtr* text = client->GetPeerAddress(NetTextPort);
    peerAddress.Set(text ? *text : StrPtr(""));
    text = client->GetPeerAddress(4 | NetTextPort);
    writtenAddress.Set(text ? *text : StrPtr(""));
    // 0 records the connected address alone, 2 gives it up for the written one, and other values
    // allow both. With a self-signed certificate 2 is refused, and other values leave just the
    // connected address.
    int byName = SettingsTable::Value(TuneSslClientTrustName);
    recordPeer = byName != 2;
    if (byName != 0) {
        NetSslCredentials* creds = client->GetPeerCredentials();
        if (creds->IsSelfSigned()) {
            if (byName == 2) {
                e->Set(MsgClientTrust::SelfSignedByName);
                return false;
            }
        } else {
            text = client->GetPeerAddress(4);
            StrBuf host(text ? *text : StrPtr(""));
            text = client->GetPeerAddress(0);
            StrBuf ip(text ? *text : StrPtr(""));
            // The subject check only decides whether the written address is recorded, so its error
            // stays local and doesn't end the command.
            Error subject;
            creds->ValidateSubject(host.Length() ? host.Text() : nullptr, ip.Length() ? ip.Text() : nullptr,
                                   &subject);
            recordWritten = !subject.Test();
        }
    }
    display << "'" << client->GetPort() << "' (" << (recordWritten ? writtenAddress : peerAddress) << ")";
    return true;
}

void ClientTrust::ListEntries()
{
    StrBuf path(client->GetTrustFile());
    TicketFile file(path);
    StrBuf out;
    file.ListForUser(StrPtr(marker), out);
    Write(out);
}

ClientTrust::Outcome ClientTrust::Check()
{
    // The result of the check is an answer, not a failure of the command, so it is held here and
    // not passed on in e.
    Error check;
    client->CheckServerTrust(&check, client->GetTrustFile(), client->SavesSettings());
    if (!check.Test())
        return Trusted;
    if (FirstIs(check, MsgNet::TrustKeyUnknown)) {
        StrBuf text;
        text << "The fingerprint of the server of your TQPORT setting\n" << display << " is not known.\n"
             << "That fingerprint is " << fingerprint << "\n";
        Write(text);
        return Unknown;
    }
    Outcome outcome = FirstIs(check, MsgNet::TrustKeyChanged) ? Changed : Other;
    ui->ReportMessage(&check);
    return outcome;
}

void ClientTrust::Decide(Outcome outcome, Error* e)
{
    // The order matters: -i stores the given fingerprint whatever the outcome was, and -d comes
    // before the mismatch test, so removing the entry of a changed key needs no -f.
    if (install) {
        if (Add(installValue, e))
            Write(StrBuf("Added trust for TQPORT ") << display << "\n");
        return;
    }
    if (remove) {
        Remove(e);
        return;
    }
    if (no) {
        Failed();
        return;
    }
    // -y alone doesn't accept a changed key. With -f but without -y the user is still asked below.
    if (outcome == Changed && !force) {
        Write(StrBuf("Can't trust mismatched TQPORT key without the '-f' force option.\n"));
        Failed();
        return;
    }
    if (!yes) {
        StrBuf answer;
        Error prompt;
        ui->Ask(StrPtr(kPrompt), &answer, 0, &prompt);
        // End of input counts as a refusal, and so does an empty answer. The prompt's error is
        // dropped, so e stays empty.
        if (prompt.Test() || !(answer == StrPtr("y") || answer == StrPtr("yes"))) {
            Failed();
            return;
        }
    }
    if (Add(fingerprint, e))
        Write(StrBuf("Added trust for TQPORT ") << display << "\n");
}

void ClientTrust::Remove(Error* e)
{
    StrBuf path(client->GetTrustFile());
    // The connected address is removed even when recordPeer is false. An error returns at once,
    // before the success line is written.
    for (const StrBuf* address : { &peerAddress, &writtenAddress }) {
        if (address == &writtenAddress && !recordWritten)
            continue;
        TicketFile file(path);
        file.Update(*address, StrPtr(marker), StrPtr(""), 1, e);
        if (e->Test())
            return;
    }
    Write(StrBuf("Removed trust for TQPORT ") << display << "\n");
}

// Entries already written stay when a later one fails.
bool ClientTrust::Add(const StrPtr& value, Error* e)
{
    // Tested before the trust file is opened, so a refused key leaves the file unchanged.
    if (!client->MayRecordKey()) {
        e->Set(MsgClientTrust::NotRecorded);
        return false;
    }
    StrBuf path(client->GetTrustFile());
    if (recordPeer) {
        TicketFile file(path);
        file.Update(peerAddress, StrPtr(marker), value, 0, e);
    }
    if (!e->Test() && recordWritten) {
        TicketFile file(path);
        file.Update(writtenAddress, StrPtr(marker), value, 0, e);
    }
    return !e->Test();
}

void ClientTrust::Write(const StrBuf& text)
{
    if (text.Length())
        ui->TryWriteText(text.Text(), text.Length());
}

// A refusal is counted on the client and not set in e, so the caller of Run must look at the
// client's count to notice it.
void ClientTrust::Failed() { client->CountError(); }
