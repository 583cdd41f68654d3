// The mapping engine's messages: pattern validation and the reasons a joined
// map came out empty. Constant data, safe from any thread.
#pragma once

#include "support/error.h"

struct MsgMap {
    static const MessageId TooManyStars;      // "Too many %'*'%'s in '%arg%'."
    static const MessageId TooManyDots;       // "Only three %'...'% permitted in '%arg%'."
    static const MessageId DuplicateWild;     // "Duplicate wildcards in '%arg%'."
    static const MessageId Juxtaposed;        // "Senseless juxtaposition of wildcards in '%arg%'."
    static const MessageId TooManyWild;       // "Excessive combinations of wildcards in path and maps."
    static const MessageId Incompatible;      // "Incompatible wildcards '%arg%' %'<->'% '%arg2%'."
    static const MessageId JoinTooWild;       // "Excessive combinations of wildcard %'...'% in path and maps."
};
