/*
 * Switches only the effective user id between the caller and root; seteuid leaves the saved id
 * alone, so Raise can succeed after Drop when that saved id is root.
 */
#include "controller/privileges.h"

#include <unistd.h>

#include "support/error.h"

bool Privileges::Drop(Error* e)
{
    uid_t real = getuid();
    // With root as the real user there is no lesser id to take, so nothing changes and the call
    // succeeds.
    if (real == 0)
        return true;
    if (seteuid(real) < 0) {
        e->AddOsError("seteuid", "");
        return false;
    }
    return true;
}

bool Privileges::Raise(Error* e)
{
    if (seteuid(0) < 0) {
        e->AddOsError("seteuid", "root");
        return false;
    }
    return true;
}
