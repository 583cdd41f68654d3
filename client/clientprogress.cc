/*
 * Drives progress displays from two sides: server messages through ClientProgressRpc, and a
 * running transfer through ClientProgressReport::Report. Both pass on description, total, position
 * and end in that order, because the terminal display zeroes its total whenever it gets a
 * description. The server's first message makes a display and stores it in the connection's handle
 * table; later ones find it there by name until one carries "done". The terminal display rewrites
 * the tail of its line with backspaces, and a process-wide flag tells whether one is running.
 */
#include "client/clientprogress.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "client/client.h"
#include "client/clientuser.h"
#include "support/error.h"

namespace {

// Two text displays would write over each other's line.
std::atomic<int> textDisplayActive{0};

constexpr char kSpinner[] = "|/-\\";

Client* C(Rpc* rpc) { return static_cast<Client*>(rpc); }

// An absent variable reads as 0, so callers that must tell absent from zero test GetVar first.
int64_t IntegerVar(Client* c, const char* name)
{
    StrPtr* v = c->GetVar(name);
    return v ? StrPtr::ParseInteger(v->Text()) : 0;
}

} // namespace

// --- The terminal display ----------------------------------------------------------------

ClientProgressText::ClientProgressText(int t) : type(t) { textDisplayActive = 1; }

// After Done the flag is already released and may belong to a newer display, so it is left alone.
ClientProgressText::~ClientProgressText()
{
    if (!done)
        textDisplayActive = 0;
}

bool ClientProgressText::Active() { return textDisplayActive != 0; }

void ClientProgressText::SetDescription(const StrPtr& text, int u)
{
    description.Set(text);
    std::printf("%s ", description.Text());
    updates = 0;
    lastLength = 0;
    total = 0;
    units = u;
}

// With a total, 199 of 200 gives 99.5, cut to "99%", so 100% does not appear early. Without one,
// the bare position shows if units is nonzero, otherwise just the spinner.
void ClientProgressText::FormatPosition(int64_t position, int64_t total, int units, int spin, StrBuf& out)
{
    char number[64] = "";
    // The quotient is cut to its integer part without a conversion that a wild total could
    // push out of range.
    if (total)
        std::snprintf(number, sizeof number, "%.0f%%", std::trunc(double(position) * 100.0 / double(total)));
    else if (units)
        std::snprintf(number, sizeof number, "%lld", (long long)position);
    out.Set(number);
    out.Append(" ");
    out.Append(&kSpinner[spin % 4], 1);
}

void ClientProgressText::Update(int64_t position)
{
    if (done)
        return;
    // After 40 updates the carriage return restarts the line. The old tail is then no longer
    // before the cursor, so lastLength must drop to 0 or the backspaces would run into the
    // description.
    if (updates == kRedrawEvery) {
        std::printf("\r%s ", description.Text());
        lastLength = 0;
        updates = 0;
    }
    StrBuf text;
    FormatPosition(position, total, units, updates, text);
    ++updates;
    std::string erase(size_t(lastLength), '\b');
    std::fwrite(erase.data(), 1, erase.size(), stdout);
    std::fwrite(text.Text(), 1, size_t(text.Length()), stdout);
    lastLength = text.Length();
    std::fflush(stdout);
}

void ClientProgressText::Done(int result)
{
    if (done)
        return;
    // One backspace puts the cursor on the spinner, so "33% |" ends as "33% finishing".
    if (lastLength)
        std::fputc('\b', stdout);
    std::fputs(result == 2 ? "failed!\n" : "finishing\n", stdout);
    std::fflush(stdout);
    done = 1;
    textDisplayActive = 0;
}

// --- A transfer's report -------------------------------------------------------------------

ClientProgressReport::~ClientProgressReport()
{
    if (!finished)
        Report(1);
    delete display;
}

void ClientProgressReport::Report(int state)
{
    // A user interface may hand out no display at all; the transfer goes on without one.
    if (!display)
        return;
    // The description goes first: sent after the total, it would wipe it.
    if (changed & (ChangedDescription | ChangedUnits))
        display->SetDescription(description, units);
    if (changed & ChangedTotal)
        display->SetTotal(total == UnknownTotal ? 0 : int64_t(total));
    if (changed & ChangedPosition)
        display->Update(int64_t(position));
    changed = 0;
    if (state == 1 || state == 2) {
        display->Done(state);
        finished = 1;
    }
}

// --- "client-Progress" ---------------------------------------------------------------------

void ClientProgressRpc(Rpc* rpc, Error* e)
{
    Client* c = C(rpc);
    c->ClearTransDicts();
    StrPtr* name = c->GetRequiredVar("handle", e);
    if (!name)
        return;
    StrBuf handleName(*name);
    // An unknown name is normal for a first message, so that error stays local and is not
    // reported.
    Error missing;
    LastChance* held = c->Handles().Get(handleName, &missing);
    auto* handle = dynamic_cast<ProgressHandle*>(held);
    // A name that holds a file or another object of the command is not a display to drive.
    if (held && !handle)
        return;
    ClientProgress* display = handle ? handle->progress : nullptr;
    if (!display) {
        StrPtr* type = c->GetRequiredVar("type", e);
        if (!type)
            return;
        ClientUser* ui = c->GetUi();
        display = ui ? ui->MakeProgress(int(StrPtr::ParseInteger(type->Text()))) : nullptr;
        if (!display)
            return;
    }
    if (StrPtr* desc = c->VarsDict()->GetVar("desc"))
        display->SetDescription(*desc, int(IntegerVar(c, "units")));
    if (c->GetVar("total"))
        display->SetTotal(IntegerVar(c, "total"));
    if (c->GetVar("update"))
        display->Update(IntegerVar(c, "update"));
    if (c->GetVar("done")) {
        // A nonzero "done" means failure. A stored display is freed through its handle, one made
        // by this same message directly.
        display->Done(IntegerVar(c, "done") ? 2 : 1);
        if (handle)
            delete handle;
        else
            delete display;
        return;
    }
    // The new handle owns the display, so deleting it after a failed Install frees both.
    if (!handle) {
        auto* fresh = new ProgressHandle(display);
        if (!c->Handles().Install(handleName, fresh, e))
            delete fresh;
    }
}
