// The controller's message catalogue: every outcome the controller reports is
// one of these constant records, filled with named arguments in an Error.
// The records are immutable static data, safe to read from any thread.
#pragma once

#include "support/error.h"

// Number of records in the catalogue.
constexpr int TqdctlCatalogueSize = 49;

// The catalogue as one array, in its fixed order.
extern const MessageId TqdctlCatalogue[TqdctlCatalogueSize];

// The records by name (sub-code in the comment).
struct MsgTqdctl {
    // These are declarations only: each name needs its one definition in msgs.cc, where an index
    // picks the record. The compiler does not check the number in the trailing comment, so it has
    // to be kept in step by hand. The order of the members here has no effect on which record a
    // name gets.
    static const MessageId& UsageExec;               // 659
    static const MessageId& UsageEnv;                // 658
    static const MessageId& UsageList;               // 657
    static const MessageId& UsageJournal;            // 656
    static const MessageId& UsageCheckpoint;         // 655
    static const MessageId& UsageStatus;             // 654
    static const MessageId& UsageRestart;            // 653
    static const MessageId& UsageStop;               // 652
    static const MessageId& UsageStart;              // 651
    static const MessageId& Usage;                   // 650
    static const MessageId& NoMatchingServices;      // 613
    static const MessageId& NoServicesOfUser;        // 612
    // Not a final outcome: the text announces a second attempt by another command, which is why it
    // is informational. 214 words the failure of the rotation itself, and 610 and 213 form the
    // same pair for checkpoints.
    static const MessageId& JournalAdminFailed;      // 611
    static const MessageId& CheckpointAdminFailed;   // 610
    static const MessageId& NoServicesConfigured;    // 609
    static const MessageId& RotatingJournal;         // 608
    static const MessageId& Checkpointing;           // 607
    static const MessageId& StopAdminFailed;         // 606
    static const MessageId& ServiceRunning;          // 605
    static const MessageId& StoppedCount;            // 604
    static const MessageId& StoppedService;          // 603
    static const MessageId& StartedCount;            // 602
    static const MessageId& StartedService;          // 601
    static const MessageId& JournalNeedsCheckpoint;  // 407
    // Lies between 605, running, and 402, not running: the service is up but gives no answer.
    static const MessageId& ServiceNotResponding;    // 406
    // For a service that is absent from the config file; 404 is for one that is present but
    // disabled there. Both texts say that the service is ignored.
    static const MessageId& ServiceNotConfigured;    // 405
    static const MessageId& ServiceDisabled;         // 404
    static const MessageId& ServiceAlreadyRunning;   // 403
    static const MessageId& ServiceNotRunning;       // 402
    static const MessageId& SkippedService;          // 401
    static const MessageId& InvalidServiceType;      // 220
    static const MessageId& DirNotWritable;          // 219
    static const MessageId& ConflictingParameter;    // 218
    static const MessageId& OwnerNotFound;           // 217
    static const MessageId& NotADirectory;           // 216
    static const MessageId& DirMissing;              // 215
    static const MessageId& JournalRotationFailed;   // 214
    static const MessageId& CheckpointFailed;        // 213
    static const MessageId& UnsafeCommandLine;       // 212
    // Reports an incomplete start without a count or a name, as 210 does for a stop, so it cannot
    // tell by itself which service failed.
    static const MessageId& NotAllStarted;           // 211
    static const MessageId& NotAllStopped;           // 210
    static const MessageId& ExecFailed;              // 209
    static const MessageId& CommandExitStatus;       // 208
    static const MessageId& ChildSignalled;          // 207
    static const MessageId& ConfigSyntaxError;       // 205
    // Takes no argument, so the text does not name the service it refuses; 203 does.
    static const MessageId& RootOwnedService;        // 204
    static const MessageId& AccessDenied;            // 203
    static const MessageId& MissingParameter;        // 202
    static const MessageId& UnrecognisedCommand;     // 201
};
