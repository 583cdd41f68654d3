// The character-set layer's messages (support subsystem); texts in i18n/msgs.cc.
#pragma once

#include "support/error.h"

struct MsgI18n {
    static const MessageId PartialChar;         // "Partial character in translation"
    static const MessageId TranslationFailed;   // "Translation of file content failed near line %arg%[ file %name%]"
    static const MessageId NoTranslation;       // "No Translation for parameter '%arg%' value '%value%'!"
};
