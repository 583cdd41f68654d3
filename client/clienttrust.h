// ClientTrust: the client-local "trust" command, which shows a TLS server's key and adds,
// replaces, lists or removes the user's trust-file entries for it; nothing is sent to the
// server. One object per run, on the thread of the client it serves.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Client;
class ClientUser;
class CommandOptions;

class ClientTrust {
public:
    // The command's words are the arguments of the client's last received message.
    ClientTrust(Client* client, ClientUser* ui);

    // Failures that end the command stay in e; refusals are counted on the client.
    void Run(Error* e);

    // Reports the command's help text through a default user interface.
    static void PrintHelp(Error* e);

private:
    enum Outcome { Unknown, Trusted, Changed, Other };

    bool ParseOptions(CommandOptions& opts, Error* e);
    bool ChooseAddresses(Error* e);
    void ListEntries();
    Outcome Check();
    void Decide(Outcome outcome, Error* e);
    void Remove(Error* e);
    bool Add(const StrPtr& value, Error* e);
    void Write(const StrBuf& text);
    void Failed();

    Client* client;
    ClientUser* ui;
    bool yes = false, no = false, remove = false, list = false, help = false, force = false;
    bool replacement = false, install = false;
    StrBuf installValue;
    StrBuf fingerprint;
    StrBuf peerAddress;     // as connected: IP and port
    StrBuf writtenAddress;  // as written in the port setting, recorded only when its name is vouched for
    bool recordWritten = false;
    bool recordPeer = true;
    StrBuf display;
    const char* marker = nullptr;
};
