#include "client/clientuserprogress.h"

// The text display belongs with the progress reporters; without it a transfer simply shows
// none, which is what a null reporter means to every caller.
ClientProgress* ClientUserProgress::MakeProgress(int) { return nullptr; }
