// Messages of the character-set layer, one record a line, by sub-code. Texts are kept byte
// for byte.
#include "i18n/msgs.h"

const MessageId MsgI18n::PartialChar = { MakeMessageCode(E_INFO,   0, 4, 1, 13), "Partial character in translation" };
const MessageId MsgI18n::TranslationFailed = { MakeMessageCode(E_WARN,   2, 4, 1, 14), "Translation of file content failed near line %arg%[ file %name%]" };
const MessageId MsgI18n::NoTranslation = { MakeMessageCode(E_FAILED, 2, 4, 1, 15), "No Translation for parameter '%arg%' value '%value%'!" };
