#include "controller/tqui.h"

#include <cstring>

#include "client/clienttransfer.h"
#include "client/ssohandler.h"
#include "support/strdict.h"

namespace {

// Sub-code of the controller's subsystem that the catalogue leaves free.
const MessageId Refused = {
    MakeMessageCode(E_FAILED, 1, 1, 7, 225),
    "tqdctl does not %action% for a server."
};

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }

// The control characters of more than one byte in UTF-8: their bytes but the last, and the range
// of the last.
struct Sequence {
    const char* lead;
    unsigned char low;
    unsigned char high;
};
const Sequence kControlSequences[] = {
    { "\xc2", 0x80, 0x9f },     // U+0080 to U+009F, the C1 set
    { "\xd8", 0x9c, 0x9c },     // U+061C arabic letter mark
    { "\xe2\x80", 0x8e, 0x8f }, // U+200E, U+200F left-to-right and right-to-left marks
    { "\xe2\x80", 0xaa, 0xae }, // U+202A to U+202E embeddings, pop and overrides
    { "\xe2\x81", 0xa6, 0xa9 }, // U+2066 to U+2069 isolates and their pop
};

// The bytes of the control character that text starts with; 0 when it starts with none.
int ControlLength(const unsigned char* text, int left)
{
    if (IsControl(text[0]))
        return 1;
    for (const Sequence& s : kControlSequences) {
        if (text[0] != static_cast<unsigned char>(s.lead[0]))
            continue;
        int lead = int(std::strlen(s.lead));
        if (left > lead && std::memcmp(text, s.lead, size_t(lead)) == 0 && text[lead] >= s.low &&
            text[lead] <= s.high)
            return lead + 1;
    }
    return 0;
}

void AppendHex(StrBuf* out, unsigned char c)
{
    static const char digits[] = "0123456789abcdef";
    char text[5] = { '\\', 'x', digits[c >> 4], digits[c & 15], 0 };
    out->Append(text);
}

class NoTransfer : public ClientTransfer {
public:
    int Transfer(ClientApi*, ClientUser*, const char*, StrArray&, StrDict&, int, Error* e) override
    {
        e->Set(Refused) << "receive files";
        return 0;
    }
};

class NoSso : public SsoHandler {
public:
    explicit NoSso(TQUI* ui) : ui(ui) {}
    int Authorize(StrDict*, int, StrBuf* result) override
    {
        result->Clear();
        ui->Refuse("run single sign-on", nullptr);
        return Fail;
    }

private:
    TQUI* ui;
};

} // namespace

TQUI::TQUI() : ClientUser(0, -1)
{
    SetTransfer(new NoTransfer);
    SetSsoHandler(new NoSso(this));
}

void TQUI::AppendEscaped(StrBuf* out, const char* text, int length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int start = 0;
    for (int i = 0; i < length;) {
        int control = ControlLength(p + i, length - i);
        if (!control) {
            ++i;
            continue;
        }
        out->Append(text + start, i - start);
        for (int end = i + control; i < end; ++i)
            AppendHex(out, p[i]);
        start = i;
    }
    out->Append(text + start, length - start);
}

int TQUI::WholeLength(const char* text, int length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // The last lead byte, when it is one of the last three, tells how many bytes its character has.
    for (int back = 1; back <= 3 && back <= length; ++back) {
        unsigned char c = p[length - back];
        if ((c & 0xc0) == 0x80)
            continue;
        int bytes = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        return bytes > back ? length - back : length;
    }
    return length;
}

void TQUI::Keep(const char* text, int length)
{
    // Once something is left out, nothing after it is kept, so that no later piece reads as
    // following on.
    int room = leftOut ? 0 : KeptBytes - kept;
    int take = length <= room ? length : WholeLength(text, room);
    AppendEscaped(&output, text, take);
    kept += take;
    leftOut += length - take;
}

void TQUI::Refuse(const char* what, Error* e)
{
    Error refusal;
    refusal.Set(Refused) << what;
    ReportError(&refusal);
    if (e)
        e->Set(Refused) << what;
}

void TQUI::ReportError(Error* e)
{
    error.CopyFrom(*e);
    // The reported error's texts may live in the message being dispatched.
    error.Rebuild();
}

void TQUI::WriteInfo(char, const char* text)
{
    Keep(text, int(std::strlen(text)));
    Keep("\n", 1);
}

void TQUI::WriteTagged(StrDict* vars)
{
    StrPtr name, value;
    for (int i = 0; vars && vars->GetAt(i, &name, &value); ++i) {
        Keep(name.Text(), name.Length());
        Keep("=", 1);
        Keep(value.Text(), value.Length());
        Keep("\n", 1);
    }
}

void TQUI::WriteError(const char* text) { Keep(text, int(std::strlen(text))); }

void TQUI::WriteText(const char* data, int length) { Keep(data, length); }

void TQUI::WriteBinary(const char* data, int length) { Keep(data, length); }

void TQUI::PrintHelp(const char* const* lines)
{
    for (; lines && *lines; ++lines)
        WriteInfo('0', *lines);
}

int TQUI::ReadInput(StrBuf*, Error* e)
{
    Refuse("read input", e);
    return -1;
}

void TQUI::Ask(const StrPtr&, StrBuf* answer, int, int, Error* e)
{
    answer->Clear();
    Refuse("read input", e);
}

void TQUI::Ask(const StrPtr& prompt, StrBuf* answer, int noEcho, Error* e) { Ask(prompt, answer, noEcho, 0, e); }

void TQUI::PauseOnError(const char* text, Error* e)
{
    WriteError(text);
    Refuse("read input", e);
}

void TQUI::OpenBrowser(const StrPtr*) { Refuse("open a URL", nullptr); }

void TQUI::EditFile(FileSys*, Error* e) { Refuse("start an editor", e); }

int TQUI::RefusesEditor(Error* e)
{
    Refuse("start an editor", e);
    return 1;
}

void TQUI::ShowDiff(FileSys*, FileSys*, int, const char*, Error* e) { Refuse("show differences", e); }

void TQUI::ShowDiff(FileSys*, FileSys*, FileSys*, int, const char*, Error* e) { Refuse("show differences", e); }

void TQUI::RunMergeTool(FileSys*, FileSys*, FileSys*, FileSys*, Error* e) { Refuse("start a merge program", e); }

void TQUI::RunZeroSync(Client*, Error*) { Refuse("run the zero-sync program", nullptr); }
