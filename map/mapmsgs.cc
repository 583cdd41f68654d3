// The mapping engine's catalogue, message subsystem 12. One record a line;
// texts are kept byte for byte, markers included. The validation message and
// the join's empty reason are two records: validation speaks of one pattern,
// the join of a map that came out empty.
#include "map/mapmsgs.h"

const MessageId MsgMap::TooManyStars = { MakeMessageCode(E_FAILED, 1, 1, 12, 101), "Too many %'*'%'s in '%arg%'." };
const MessageId MsgMap::TooManyDots  = { MakeMessageCode(E_FAILED, 1, 1, 12, 102), "Only three %'...'% permitted in '%arg%'." };
const MessageId MsgMap::DuplicateWild = { MakeMessageCode(E_FAILED, 1, 1, 12, 103), "Duplicate wildcards in '%arg%'." };
const MessageId MsgMap::Juxtaposed   = { MakeMessageCode(E_FAILED, 1, 1, 12, 104), "Senseless juxtaposition of wildcards in '%arg%'." };
const MessageId MsgMap::TooManyWild  = { MakeMessageCode(E_FAILED, 0, 1, 12, 105), "Excessive combinations of wildcards in path and maps." };
const MessageId MsgMap::Incompatible = { MakeMessageCode(E_FAILED, 2, 1, 12, 106), "Incompatible wildcards '%arg%' %'<->'% '%arg2%'." };
const MessageId MsgMap::JoinTooWild  = { MakeMessageCode(E_FAILED, 0, 1, 12, 107), "Excessive combinations of wildcard %'...'% in path and maps." };
