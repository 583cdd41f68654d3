// Progress displays: ClientProgress is what a user interface hands out to show one operation's
// progress; ClientProgressText is the terminal's one-line display (at most one alive per
// process); ProgressHandle keeps a server-driven display between messages and
// ClientProgressReport feeds one from a transfer's ProgressReport. Each display belongs to the
// thread that runs its command; holders own the display they hold.
#pragma once

#include <cstdint>

#include "support/handletable.h"
#include "support/progress.h"
#include "support/strbuf.h"

class Error;
class Rpc;

class ClientProgress {
public:
    ClientProgress() = default;
    ClientProgress(const ClientProgress&) = delete;
    ClientProgress& operator=(const ClientProgress&) = delete;
    virtual ~ClientProgress() = default;

    virtual void SetDescription(const StrPtr& text, int units) = 0;
    virtual void SetTotal(int64_t total) = 0;
    virtual void Update(int64_t position) = 0;
    // result: 1 finished, 2 failed.
    virtual void Done(int result) = 0;
};

class ClientProgressText : public ClientProgress {
public:
    // Updates between two full redraws of the line.
    static constexpr int kRedrawEvery = 40;

    explicit ClientProgressText(int type);
    ~ClientProgressText() override;

    void SetDescription(const StrPtr& text, int units) override;
    void SetTotal(int64_t t) override { total = t; }
    void Update(int64_t position) override;
    void Done(int result) override;

    // Whether a text display is alive somewhere in the process.
    static bool Active();
    // What Update shows after the description, spinner included.
    static void FormatPosition(int64_t position, int64_t total, int units, int spin, StrBuf& out);
    // The kind of operation the display was made for; it does not change the line.
    int Type() const { return type; }

private:
    int type;
    int lastLength = 0;
    int64_t total = 0;
    StrBuf description;
    int updates = 0;
    int units = 0;
    int done = 0;
};

class ProgressHandle : public LastChance {
public:
    explicit ProgressHandle(ClientProgress* p) : progress(p) {}
    ~ProgressHandle() override { delete progress; }

    ClientProgress* progress;
};

class ClientProgressReport : public ProgressReport {
public:
    // A null display reports nothing.
    explicit ClientProgressReport(ClientProgress* p) : display(p) {}
    // An unfinished report still shows its last changes and ends as finished.
    ~ClientProgressReport() override;

    void Report(int state) override;

private:
    ClientProgress* display;
    int finished = 0;
};

// The handler of "client-Progress".
void ClientProgressRpc(Rpc* rpc, Error* e);
