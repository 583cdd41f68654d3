#include "client/clientedit.h"

#include <memory>

#include "client/client.h"
#include "client/clientuser.h"
#include "support/error.h"
#include "support/filesys.h"

namespace {

// The form in a new file of the temporary directory that only the user may read when the
// answer will be taken; the file goes with the object unless the editor keeps it.
std::unique_ptr<FileSys> WriteForm(Client* c, ClientUser* ui, const StrPtr& data, bool confirm, Error* e)
{
    std::unique_ptr<FileSys> f(ui->MakeFile(FileTypeUnicode));
    f->SetContentCharSet(c->ContentCharset());
    f->DeleteOnClose();
    f->SetTempInTempDir();
    if (confirm)
        f->SetPerm(PermOwnerReadWrite);
    f->SetCharSetCvt(c->DialogCvt());
    f->WriteFile(data, e);
    return f;
}

} // namespace

void ClientEdit::EditData(Rpc* rpc, Error* e)
{
    Client* c = static_cast<Client*>(rpc);
    c->ClearTransDicts();
    StrPtr* data = c->GetRequiredVar("data", e);
    ClientUser* ui = c->GetUi();
    if (!data || !ui)
        return;
    StrPtr* confirm = c->GetVar("confirm");
    std::unique_ptr<FileSys> form = WriteForm(c, ui, *data, confirm != nullptr, e);
    StrBuf edited;
    if (!e->Test()) {
        ui->EditFile(form.get(), e);
        Error unread;
        form->SetCharSetCvt(c->DialogReverse());
        form->ReadFile(&edited, &unread);
        if (unread.Test())
            e->Merge(unread, false);
    }
    form.reset();
    StrPtr* answer = e->Test() ? c->GetVar("decline") : confirm;
    if (answer) {
        StrBuf func(*answer);
        if (c->GetVar("compare"))
            c->SetVar("compare", edited == *data ? "same" : "diff");
        c->SetVar("data", edited);
        c->Confirm(&func, "compare");
    }
    c->HandlerError(e);
}
