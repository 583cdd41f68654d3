// SettingsTable: the process-wide table of named tunables (limits, sizes,
// switches and the debug levels), read by fixed index and set by name. The
// tables are unguarded static data: set them during start-up and configuration
// loading, before worker threads run; reading is safe from any thread.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

// An integer tunable.
struct TunableRecord {
    const char* name;
    int isSet;
    int value;
    int min;
    int max;
    int modulus;       // a power of two; set values are rounded up to a multiple
    int unitFactor;    // what a 'K' suffix multiplies by; 'M' by its square
    int savedDefault;  // the value before the first set
    int marker;
    MessageId help;
    const char* displayValue;
    unsigned classification[4];
};

// A text tunable; the value is a heap copy owned by the record.
struct TextTunableRecord {
    const char* name;
    int isSet;
    const char* defaultText;
    char* value;
    int flag;
    MessageId help;
    const void* reserved;
    unsigned classification[4];
    const char* allowed;  // comma-separated allowed values, or null
};

// Indexes of the debug categories: the first 47 tunables.
enum DebugCategory {
    DebugDb = 0, DebugDiff = 1, DebugDm = 2, DebugDmc = 3, DebugFtp = 4, DebugHandle = 5,
    DebugLbr = 6, DebugMap = 7, DebugNet = 8, DebugOptions = 9, DebugPeek = 10, DebugRcs = 11,
    DebugRecords = 12, DebugRpc = 13, DebugServer = 14, DebugSpec = 15, DebugTrack = 16, DebugOb = 17,
    DebugViewgen = 18, DebugRpl = 19, DebugSsl = 20, DebugTime = 21, DebugCluster = 22, DebugZk = 23,
    DebugLdap = 24, DebugDvcs = 25, DebugGraph = 26, DebugVurel = 27, DebugFovr = 28, DebugScript = 29,
    DebugStg = 30, DebugThread = 31, DebugExts = 32, DebugProtect = 33, DebugHeartbeat = 34, DebugShelve = 35,
    DebugSqw = 36, DebugStm = 37, DebugPcheck = 38, DebugTopology = 39, DebugResource = 40, DebugS3 = 41,
    DebugSuptool = 42, DebugElog = 43, DebugDltxfer = 44, DebugPerf = 45, DebugWebserver = 46,
    DebugCategoryCount = 47,
};

// Indexes of the tunables this system reads.
enum TunableIndex {
    TuneDiffSlimit1 = 85,                 // diff.slimit1
    TuneDiffSlimit2 = 86,                 // diff.slimit2
    TuneDiffSthresh = 87,                 // diff.sthresh
    TuneDmMaxkey = 131,                   // dm.maxkey
    TuneFilesysBinaryscan = 185,          // filesys.binaryscan
    TuneFilesysBufsize = 186,             // filesys.bufsize
    TuneFilesysCachehint = 187,           // filesys.cachehint
    TuneFilesysDetectunicode = 189,       // filesys.detectunicode
    TuneFilesysDetectutf8 = 190,          // filesys.detectutf8
    TuneFilesysLockdelay = 191,           // filesys.lockdelay
    TuneFilesysLocktimeout = 192,         // filesys.locktimeout
    TuneFilesysLocktry = 193,             // filesys.locktry
    TuneFilesysMaketmp = 194,             // filesys.maketmp
    TuneFilesysMaxmap = 195,              // filesys.maxmap
    TuneFilesysMaxsymlink = 196,          // filesys.maxsymlink
    TuneFilesysMaxtmp = 197,              // filesys.maxtmp
    TuneFilesysRestrictsymlinks = 198,    // filesys.restrictsymlinks
    TuneFilesysUtf8bom = 199,             // filesys.utf8bom
    TuneFilesysClientNullsync = 202,      // filesys.client.nullsync
    TuneLbrVerifyOut = 217,               // lbr.verify.out
    TuneMapJoinmax1 = 227,                // map.joinmax1
    TuneMapJoinmax2 = 228,                // map.joinmax2
    TuneMapMaxwild = 230,                 // map.maxwild
    TuneNetAutotune = 233,                // net.autotune
    TuneNetBufsize = 234,                 // net.bufsize
    TuneNetDeltaRplThreshold = 236,       // net.delta.rpl.threshold
    TuneNetDeltaTransferMinsize = 237,    // net.delta.transfer.minsize
    TuneNetDeltaTransferThreshold = 238,  // net.delta.transfer.threshold
    TuneNetKeepaliveDisable = 239,        // net.keepalive.disable
    TuneNetKeepaliveIdle = 240,           // net.keepalive.idle
    TuneNetKeepaliveInterval = 241,       // net.keepalive.interval
    TuneNetKeepaliveCount = 242,          // net.keepalive.count
    TuneNetMaxclosewait = 249,            // net.maxclosewait
    TuneNetMaxwait = 250,                 // net.maxwait
    TuneNetNagle = 251,                   // net.nagle
    TuneNetParallelMax = 252,             // net.parallel.max
    TuneNetQuickack = 266,                // net.quickack
    TuneNetRcvbuflowmark = 267,           // net.rcvbuflowmark
    TuneNetRcvbufmaxsize = 268,           // net.rcvbufmaxsize
    TuneNetRcvbufsize = 269,              // net.rcvbufsize
    TuneNetReuseport = 270,               // net.reuseport
    TuneNetRfc3484 = 271,                 // net.rfc3484
    TuneNetSendlimit = 272,               // net.sendlimit
    TuneNetTcpsize = 273,                 // net.tcpsize
    TuneNetBacklog = 274,                 // net.backlog
    TuneRpcDelay = 285,                   // rpc.delay
    TuneRpcHimark = 287,                  // rpc.himark
    TuneRpcLowmark = 288,                 // rpc.lowmark
    TuneStreamviewDotsLow = 347,          // streamview.dots.low
    TuneSslSecondarySuite = 420,          // ssl.secondary.suite
    TuneSslClientTimeout = 421,           // ssl.client.timeout
    TuneSslClientTlsVersionMin = 422,     // ssl.client.tls.version.min
    TuneSslClientTlsVersionMax = 423,     // ssl.client.tls.version.max
    TuneSslClientTrustName = 424,         // ssl.client.trust.name
    TuneSslClientCertValidate = 425,      // ssl.client.cert.validate
    TuneSslTlsVersionMin = 426,           // ssl.tls.version.min
    TuneSslTlsVersionMax = 427,           // ssl.tls.version.max
    TuneSslEnableEtm = 428,               // ssl.enable.etm
    TuneSslHandshakeBlocking = 429,       // ssl.handshake.blocking
    TuneZlibCompressionLevel = 439,       // zlib.compression.level
    TuneLbrScanIgnorePattern = 445,       // lbr.scan.ignore_pattern
    TuneSecurityDigest = 446,             // security.digest
    TuneSslClientCaPath = 447,            // ssl.client.ca.path
    TuneSslClientCipherList = 448,        // ssl.client.cipher.list
    TuneSslClientCipherSuites = 449,      // ssl.client.cipher.suites
    TuneSslCipherList = 450,              // ssl.cipher.list
    TuneSslCipherSuites = 451,            // ssl.cipher.suites
    TuneSslKeylogFile = 452,              // ssl.keylog.file
    TuneS3ErrorRetry = 453,               // s3.error.retry
    TuneS3CredentialerrorRetry = 454,     // s3.credentialerror.retry
};

class SettingsTable {
public:
    static constexpr int kIntCount = 444;   // integer slots 0..443; 444 ends that table
    static constexpr int kTextFirst = 445;  // text tunables 445..454
    static constexpr int kTextCount = 10;

    static void ApplyList(char* list);
    static void SetDebug(char* text);
    static void SetAllDebug(int level);
    static void SetValue(int index, int value) { tunables[index].value = value; }
    static void SetText(const char* name, const char* value);
    static void Unset(const char* name);
    static void UnsetAll();

    static int Index(const char* name);
    static bool IsText(const char* name) { return Index(name) > kIntCount; }
    static bool IsTextIndex(int index) { return index > kIntCount; }
    static int IsKnown(const char* name);
    static const char* Name(int index);
    static int IsSet(int index);
    static int IsSetByName(const char* name);
    static int Marker(int index);
    static TunableRecord* Record(int index);
    static TextTunableRecord* TextRecord(int i);

    // The current value of an integer tunable (no bounds check: indexes are constants).
    static int Value(int index) { return tunables[index].value; }

    static void GetText(StrBuf& out, int index);
    static void GetTextByName(StrBuf& out, const char* name);

    static bool IsValidNumber(const char* text);
    static void Validate(const char* name, const char* value, Error* e);
    static void List(int all, StrBuf& out);

    // The tables themselves (tunables.cc); read directly by the inline level checks.
    static TunableRecord tunables[kIntCount + 1];
    static TextTunableRecord textTunables[kTextCount + 1];

private:
    static int IndexOf(const char* name, int length);
    // The value text read with its K/M suffix, clamped to the bounds and
    // rounded up to the modulus.
    static int ClampedValue(const TunableRecord& r, const char* text, const char* end);
    static void StoreText(TextTunableRecord& r, const char* text, int length);
    friend class DebugLevels;
};

// Messages of SettingsTable::Validate.
struct MsgTunables {
    static const MessageId UnknownConfigurable;
    static const MessageId ValueTooSmall;
    static const MessageId ValueTooLarge;
};

// Tracking thresholds of the RPC layer: true when value reaches the threshold of
// `row` at the tracking level, which is first clamped to -1..5 (in place).
bool RpcThresholdLevel(int& level, int row, long value);
// Rows by columns for the tracking levels -1 to 5 (tunables.cc).
extern const int RpcThresholds[24][7];
int TrackLevelForUsers(int users);
