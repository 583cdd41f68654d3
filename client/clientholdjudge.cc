#include "client/clientholdjudge.h"

#include <mutex>

#include "client/client.h"
#include "client/clientdir.h"
#include "client/clientfilemsgs.h"
#include "support/error.h"

bool ClientHoldJudge::Run(FileSys* f, HeldChange kind, Error* e, const std::function<void()>& act)
{
    // No move on another connection of the command may fall between the verdict and the act;
    // the lock is the one the handlers take around their own checks and acts.
    std::lock_guard<std::recursive_mutex> judged(c->DirCache().LinkLock());
    bool throughLink = kind == HeldChangeMode || kind == HeldChangeTimes;
    if (ClientDir::ActOnProtected(c, f, throughLink)) {
        if (e)
            e->Set(MsgClientFiles::Protected) << *f->Path();
        return false;
    }
    act();
    return true;
}
