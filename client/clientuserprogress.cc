/*
 * Hands out a fresh text progress display, or null while one is active.
 */
#include "client/clientuserprogress.h"

#include "client/clientprogress.h"

ClientProgress* ClientUserProgress::MakeProgress(int type)
{
    return ClientProgressText::Active() ? nullptr : new ClientProgressText(type);
}
