// One record per line: severity, argument count, generic code, subsystem 7, sub-code, text.
#include "client/clientworkspacemsgs.h"

// Takes four values where Assuming takes three, the extra one being %modified%. The records from
// here to SymlinkOnPath are E_INFO: they inform without marking a failure.
const MessageId MsgClientWorkspace::AssumingModified = { MakeMessageCode(E_INFO,   4, 0, 7, 890), "%file% - %type%, assuming %type2% (%modified%)." };
const MessageId MsgClientWorkspace::Assuming         = { MakeMessageCode(E_INFO,   3, 0, 7, 891), "%file% - %type%, assuming %type2%." };
const MessageId MsgClientWorkspace::UsingInstead     = { MakeMessageCode(E_INFO,   3, 0, 7, 892), "%file% - using %type% instead of %type2%" };
// Refusing an add is still E_INFO, here and in SymlinkOnPath, so severity alone does not tell a
// caller that the file was left out.
const MessageId MsgClientWorkspace::CantBeAdded      = { MakeMessageCode(E_INFO,   2, 0, 7, 893), "%file% - %type% file can't be added." };
const MessageId MsgClientWorkspace::SymlinkOnPath    = { MakeMessageCode(E_INFO,   2, 0, 7, 894), "%file% - symlink at '%dir%', file can't be added." };
// The argument count is 3 because %directory% appears twice: it counts the placeholders in the
// text, not the distinct names.
const MessageId MsgClientWorkspace::CantRevertMove   = { MakeMessageCode(E_FAILED, 3, 0, 7, 895), "Can't revert moved file %file%\nsince the original file %directory%\nis now a directory which contains more than just the moved file.\nRemove all files from %directory% and try again." };
const MessageId MsgClientWorkspace::ChunkMismatch    = { MakeMessageCode(E_FAILED, 2, 0, 7, 896), "%file% - chunk %hash% does not match the chunk map." };
const MessageId MsgClientWorkspace::ChangedMeanwhile = { MakeMessageCode(E_FAILED, 1, 0, 7, 897), "%file% changed while its new content was assembled from chunks; update it again." };
const MessageId MsgClientWorkspace::ChunksMissing    = { MakeMessageCode(E_FAILED, 2, 0, 7, 898), "%file% - %count% chunks of the new content never arrived." };
const MessageId MsgClientWorkspace::NoDeltaAgreed    = { MakeMessageCode(E_FAILED, 1, 0, 7, 899), "%file% - no delta was agreed for this file; its old content is not the new one." };
const MessageId MsgClientWorkspace::TranslatedChunks = { MakeMessageCode(E_FAILED, 1, 0, 7, 900), "%file% - its file type translates bytes, so it can't be rebuilt from chunks." };
// Here %size% is the announced size, while in NotOfSize the same name is the size actually
// rebuilt. Sub-code 901 is skipped, so a code cannot be derived from a record's position.
const MessageId MsgClientWorkspace::MapNotOfSize     = { MakeMessageCode(E_FAILED, 2, 0, 7, 902), "%file% - the chunk map does not describe the announced %size% bytes." };
// The text promises an untouched file, so it is true only when raised before new content replaces
// the old.
const MessageId MsgClientWorkspace::MixedContent     = { MakeMessageCode(E_FAILED, 1, 0, 7, 903), "%file% - its new content came both as plain data and as chunks; the file is left as it was." };
const MessageId MsgClientWorkspace::KeptMapLost      = { MakeMessageCode(E_FAILED, 1, 0, 7, 904), "%file% - the server's chunk map, set aside for it, was changed or removed meanwhile." };
// The actual size comes before the announced one; swapping the two values would reverse what the
// user is told.
const MessageId MsgClientWorkspace::NotOfSize        = { MakeMessageCode(E_FAILED, 3, 0, 7, 905), "%file% - the rebuilt file has %size% bytes, not the announced %announced%." };
