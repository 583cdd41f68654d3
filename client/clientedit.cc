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

// The user edits the form; `edited` receives what the editor left in it.
void EditForm(Client* c, ClientUser* ui, const StrPtr& data, bool confirm, StrBuf* edited, Error* e)
{
    std::unique_ptr<FileSys> form = WriteForm(c, ui, data, confirm, e);
    if (e->Test())
        return;
    ui->EditFile(form.get(), e);
    Error unread;
    form->SetCharSetCvt(c->DialogReverse());
    form->ReadFile(edited, &unread);
    if (unread.Test())
        e->Merge(unread, false);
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
    StrBuf edited;
    // An interface that runs no editor gets no form on disk to refuse.
    if (!ui->RefusesEditor(e))
        EditForm(c, ui, *data, confirm != nullptr, &edited, e);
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
