// ServiceController holds the loaded configuration (services in order, the
// global environment and settings) and runs the nine commands over it.
// One per process, built by main; single-threaded.
#pragma once

#include <vector>

#include "controller/conflictindex.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "support/vararray.h"

class Server;

class ServiceController {
public:
    ServiceController();
    ~ServiceController();
    ServiceController(const ServiceController&) = delete;
    ServiceController& operator=(const ServiceController&) = delete;

    // Configuration.
    void LoadConfig(const char* path, Error* e);
    void DumpConfig();
    void ConfigureServers();
    void AddServer(Server* server);
    int ServerCount() const { return servers.Count(); }
    Server* GetServer(int i) const {
        return (i >= 0 && i < servers.Count()) ? static_cast<Server*>(servers.Get(i)) : nullptr;
    }
    Server* FindServer(const StrPtr& name, int typeBit) const;
    Server* FindServer(const char* name, int typeBit) const { return FindServer(StrPtr(name), typeBit); }
    // For Server::CheckConflicts: the first rivals of `s` by name and by port
    // (ConflictIndex::Find).
    void FindConflicts(const Server* s, const StrPtr* port, int* sameName, int* samePort) {
        conflicts.Find(*this, s, port, sameName, samePort);
    }
    // The TQPORT of `s` was set or changed after the configuration was read.
    void PortChanged(const Server* s) { conflicts.PortChanged(s); }
    StrBufDict* GlobalEnvironment() const { return globalEnvironment; }
    StrBufDict* GlobalSettings() const { return globalSettings; }

    void SetPidDirectory(const char* dir) { pidDirectory.Set(dir); }
    const StrBuf& PidDirectory() const { return pidDirectory; }
    void SetDebugLevel(int level) { debugLevel = level; }
    int DebugLevel() const { return debugLevel; }

    // Reports through the process Logger (with the "tag severity:" header
    // when asked), then clears the error.
    void Report(Error* e, int withHeader);

    // Commands: nonzero for success.
    int StartCmd(int argc, char** argv, Error* e);
    int StopCmd(int argc, char** argv, Error* e);
    int RestartCmd(int argc, char** argv, Error* e);
    int StatusCmd(int argc, char** argv, Error* e);
    int CheckpointCmd(int argc, char** argv, Error* e);
    int JournalCmd(int argc, char** argv, Error* e);
    int ListCmd(int argc, char** argv, Error* e);
    int EnvCmd(int argc, char** argv, Error* e);
    int ExecCmd(int argc, char** argv, Error* e);

private:
    struct Selection;

    bool ParseSelection(int argc, char** argv, const char* format, const MessageId& usage,
                        Selection* sel, Error* e);
    bool Admit(Server* s, int full, Error* e, bool* failed);
    int StartServices(Selection& sel, Error* e, int* count);
    int StopServices(Selection& sel, Error* e, int* count, std::vector<int>* stopped);
    int StatusServices(Selection& sel, Error* e);
    int CheckpointServices(Selection& sel, bool journalOnly, Error* e);
    int CheckpointLoop(int argc, char** argv, const MessageId& usage, bool journalOnly, Error* e);
    int ListServices(int mask, const StrArray& filters, Error* e);
    int PrintEnv(Selection& sel, int first, int argc, char** argv, Error* e);
    int ExecService(const char* name, int mask, const StrBuf& extra, bool run, bool reset,
                    bool force, Error* e);
    int Summarise(int ok, const MessageId& countMsg, int count, const MessageId& failMsg, Error* e);
    static int StoppablePid(Server* s);
    void WaitUntilStopped(const std::vector<int>& stopped);

    VarArray servers;
    StrBufDict* globalEnvironment;
    StrBufDict* globalSettings;
    StrBuf pidDirectory;
    int debugLevel = 0;
    ConflictIndex conflicts;
};
