// ClientUserProgress: the default user interface that also shows transfers as they go, one text
// progress display at a time. One thread at a time.
#pragma once

#include "client/clientuser.h"

class ClientUserProgress : public ClientUser {
public:
    using ClientUser::ClientUser;

    // Null while another text display is alive: only one line can be kept up to date.
    ClientProgress* MakeProgress(int type) override;
    int ShowsProgress() override { return 1; }
};
