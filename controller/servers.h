// The classes of the service types: versioning server (TQD), proxy (TQP), web
// (TQWeb) and FTP (TQFtp) gateways, broker (TQBroker), defect-tracking gateway
// (TQDtg) and any other program (OtherServer). Same ownership and threading as Server.
#pragma once

#include "controller/server.h"

class TQD : public Server {
public:
    TQD(ServiceController* c, const StrPtr& name, StrBufDict* settings, StrBufDict* environment);
    ~TQD() override;

    bool Validate(Error* e, int full) override;
    int Start(const char* options, int append, Error* e) override;
    int Stop(Error* e) override;
    int IsRunning(Error* e) override;
    void ConfigSummary(StrBuf* out) override;
    bool IsSslPort() override;
    void ProcessName(StrBuf* out) override;
    void ApplySettings() override;

    // Asks the server program for its port ("-cshow thisserver") when the
    // environment names none, and stores it as TQPORT.
    void DiscoverPort(Error* e);

    const StrBuf& Prefix() const { return *prefix; }
    bool PortConfigured() const { return portConfigured != 0; }

protected:
    const StrPtr& CheckpointPrefix() override { return *prefix; }

private:
    // The first line of TQROOT/server.id; false with an error when the file
    // exists but cannot be read as a small regular file.
    bool ReadServerId(const StrPtr& path, StrBuf* id, Error* e);

    StrBuf* prefix;
    unsigned char portConfigured = 1;
};

class TQP : public Server {
public:
    TQP(ServiceController* c, const StrPtr& name, StrBufDict* settings, StrBufDict* environment);

    bool Validate(Error* e, int full) override;
    int IsRunning(Error* e) override;
    void ConfigSummary(StrBuf* out) override;
    bool IsSslPort() override;
    void ProcessName(StrBuf* out) override;
};

class TQWeb : public Server {
public:
    TQWeb(ServiceController* c, const StrPtr& name, StrBufDict* settings, StrBufDict* environment);

    bool Validate(Error* e, int full) override;
    void ConfigSummary(StrBuf* out) override;
    void ProcessName(StrBuf* out) override;
};

class TQFtp : public Server {
public:
    TQFtp(ServiceController* c, const StrPtr& name, StrBufDict* settings, StrBufDict* environment);

    bool Validate(Error* e, int full) override;
    int Start(const char* options, int append, Error* e) override;
    void ConfigSummary(StrBuf* out) override;
    void ProcessName(StrBuf* out) override;

    // A port of at most 1023: the gateway is started as root and drops to
    // the owner itself.
    bool StartsAsRoot();

protected:
    bool AcceptsProcessUid(int processUid) override;
};

class TQBroker : public Server {
public:
    TQBroker(ServiceController* c, const StrPtr& name, StrBufDict* settings, StrBufDict* environment);

    bool Validate(Error* e, int full) override;
    void ConfigSummary(StrBuf* out) override;
    void ProcessName(StrBuf* out) override;
};

class TQDtg : public Server {
public:
    TQDtg(ServiceController* c, const StrPtr& name, StrBufDict* settings, StrBufDict* environment);

    bool Validate(Error* e, int full) override;
    int Start(const char* options, int append, Error* e) override;
    int Stop(Error* e) override;
    void ConfigSummary(StrBuf* out) override;
    void ProcessName(StrBuf* out) override;

    // TQDTGROOT "/repl/" kind "-" TQDTGMAPPING, kind "run" or "stop".
    void MarkerPath(const char* kind, StrBuf* out);
};

class OtherServer : public Server {
public:
    OtherServer(ServiceController* c, const StrPtr& name, StrBufDict* settings,
                StrBufDict* environment);

    bool Validate(Error* e, int full) override;
    void ConfigSummary(StrBuf* out) override;
    void ProcessName(StrBuf* out) override;
};
