#include "client/clientusernull.h"

void ClientUserNULL::ReportError(Error* e) {
    if (!keep) return;
    keep->CopyFrom(*e);
    // The reported error's texts may die with the command; the kept copy owns its own.
    keep->Rebuild();
}
