// TLS credentials against the openssl command-line tool: generated files read
// back by openssl, fingerprints beside openssl's digest of the public key,
// chains made by openssl judged beside openssl verify, and the directory and
// file checks with a real second user.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/scopedenv.h"
#include "common/values.h"
#include "net/library.h"
#include "net/msgs.h"
#include "net/sslcredentials.h"
#include "support/error.h"
#include "support/hostinfo.h"

namespace {

// A non-zero exit is recorded as a non-fatal failure showing the command and its error output, and
// the standard output is returned all the same. The caller therefore goes on after a failed
// command and may compare an empty or partial string.
std::string Sh(const std::string& command, const std::string& cwd = "") {
    RunOptions options;
    options.cwd = cwd;
    RunResult r = RunShell(command, options);
    EXPECT_EQ(0, r.status) << command << "\n" << r.err;
    return r.out;
}

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// openssl's own fingerprint of a certificate's public key, in our form.
std::string OpensslFingerprint(const std::string& certPath) {
    // The pipeline takes the public key out of the certificate, re-encodes it as DER and digests
    // those bytes. The fingerprint thus belongs to the key and not to the certificate: two
    // certificates over one key give the same value.
    std::string out = Sh("openssl x509 -in " + ShellQuote(certPath) +
                         " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -c");
    std::smatch m;
    // A SHA-1 digest is 20 bytes, so its colon form has 20 * 2 digits and 19 colons, 59
    // characters. The pattern is tied to the end of the output because openssl prints a label
    // before the digest. Without a match m[1] is empty and so is the result.
    std::regex last("([0-9a-f:]{59})\\s*$");
    EXPECT_TRUE(std::regex_search(out, m, last)) << out;
    return Upper(m[1]);
}

// The result is what stat prints: octal digits without a leading zero, then a newline. Mode 0600
// is therefore compared as "600\n".
std::string Mode(const std::string& path) { return Sh("stat -c %a " + ShellQuote(path)); }

// Reads the first PEM certificate of the file. The caller owns the result and must free it. A file
// that can't be opened is reported as a test failure, while one that can't be parsed just gives
// null.
X509* LoadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    EXPECT_NE(nullptr, f) << path;
    X509* c = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    return c;
}

// A credentials directory with mode 0700, owned by this process's user.
struct SslDir {
    // Must stay declared before dir, whose initialiser uses it. The credentials directory is a
    // child of the temporary one, so a test can remove it or replace it by a file while its parent
    // stays in place.
    TempDir top{ "tqssl" };
    std::string dir = top / "ssl";
    // An explicit mode keeps the directory at 0700 whatever the umask of the process, since the
    // credentials code refuses a directory open to group or others.
    SslDir() { Sh("mkdir -m 0700 " + ShellQuote(dir)); }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }
    // The directory is set before the read, so the outcome does not hang on TQSSLDIR in the
    // environment.
    void Read(NetSslCredentials& c, Error* e) const {
        c.SetDirectory(StrBuf(dir.c_str()));
        c.ReadCredentials(e);
    }
};

// A self-signed key and certificate by openssl of the given key algorithm options.
void OpensslSelfSigned(const SslDir& d, const std::string& keyOptions, const std::string& subject = "/CN=tqtest") {
    // The key options go in unquoted because they are several shell words, while the subject is
    // quoted as one. The file names are relative, hence the working directory. The chmod gives
    // both files a mode that passes the checks, and it runs only if openssl succeeded.
    Sh("openssl req -x509 -nodes -days 30 " + keyOptions + " -keyout privatekey.txt -out certificate.txt -subj " +
           ShellQuote(subject) + " 2>/dev/null && chmod 600 privatekey.txt certificate.txt",
       d.dir);
}

// ---- generation ----

class Generated : public ::testing::Test {
protected:
    // One RSA-4096 generation serves every check of this suite.
    static void SetUpTestSuite() {
        // The error is kept and not judged here. Each test that relies on the generated files
        // first asserts that generateError is clean, so a failed generation shows up there with
        // its messages.
        dir = new SslDir;
        NetSslCredentials c;
        c.SetDirectory(StrBuf(dir->dir.c_str()));
        c.GenerateCredentials(&generateError);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // The tests share this directory, so none of them may change its files. The one that calls
    // GenerateCredentials again expects to be refused.
    static SslDir* dir;
    static Error generateError;
};
SslDir* Generated::dir = nullptr;
Error Generated::generateError;

TEST_F(Generated, OpensslReadsAVersion3SelfSignedSha256Certificate) {
    ASSERT_FALSE(generateError.Test()) << Messages(generateError);
    std::string text = Sh("openssl x509 -noout -text -in " + ShellQuote(*dir / "certificate.txt"));
    // X.509 counts versions from zero, so version 3 is encoded as 2.
    EXPECT_NE(std::string::npos, text.find("Version: 3 (0x2)")) << text;
    EXPECT_NE(std::string::npos, text.find("Serial Number: 1 (0x1)")) << text;
    EXPECT_NE(std::string::npos, text.find("Signature Algorithm: sha256WithRSAEncryption")) << text;
    EXPECT_NE(std::string::npos, text.find("Public-Key: (4096 bit)")) << text;
    StrBuf host;
    // With no config.txt in the directory the common name comes from the host name, so the
    // expected subject is built from the same call.
    HostInfo::GetHostName(host);
    std::string subject = Sh("openssl x509 -noout -subject -nameopt compat -in " +
                             ShellQuote(*dir / "certificate.txt"));
    EXPECT_EQ("subject=/C=US/ST=CA/L=Halvern/O=Thessel Autogen Cert/CN=" + std::string(host.Text()) + "\n", subject);
    std::string issuer = Sh("openssl x509 -noout -issuer -nameopt compat -in " +
                            ShellQuote(*dir / "certificate.txt"));
    // Cutting off the leading words "subject" and "issuer" leaves two strings that start at the
    // equals sign. They are equal only if the certificate names itself as its issuer.
    EXPECT_EQ(subject.substr(std::string("subject").size()), issuer.substr(std::string("issuer").size()));
    // Validity: 730 days.
    std::string span = Sh("cd " + ShellQuote(dir->dir) +
                          " && s=$(openssl x509 -noout -startdate -in certificate.txt | cut -d= -f2)"
                          " && e=$(openssl x509 -noout -enddate -in certificate.txt | cut -d= -f2)"
                          " && echo $(( $(date -d \"$e\" +%s) - $(date -d \"$s\" +%s) ))");
    // Both dates are turned into seconds since the epoch and subtracted, so the check does not
    // depend on when the test runs: 730 * 86400 = 63072000.
    EXPECT_EQ(std::to_string(730 * 86400) + "\n", span);
}

TEST_F(Generated, KeyChecksAndMatchesTheCertificate) {
    ASSERT_FALSE(generateError.Test()) << Messages(generateError);
    std::string key = ShellQuote(*dir / "privatekey.txt");
    std::string check = Sh("openssl pkey -check -noout -in " + key);
    EXPECT_NE(std::string::npos, check.find("Key is valid")) << check;
    // Both commands print the public key as PEM, one derived from the private key and one taken
    // from the certificate. Equal text means that the two files belong together.
    EXPECT_EQ(Sh("openssl pkey -pubout -in " + key),
              Sh("openssl x509 -pubkey -noout -in " + ShellQuote(*dir / "certificate.txt")));
    // The PEM of a passphrase-protected key carries this word in its header or label.
    EXPECT_EQ(std::string::npos, Sh("cat " + key).find("ENCRYPTED"));
}

TEST_F(Generated, FilesAreTheOwnersAloneAndReadBackWithOpensslsFingerprint) {
    ASSERT_FALSE(generateError.Test()) << Messages(generateError);
    for (const char* name : { "privatekey.txt", "certificate.txt" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ("600\n", Mode(*dir / name));
        // The owner must be the effective user, the one the ownership check names in its message,
        // and not the real user.
        EXPECT_EQ(std::to_string(geteuid()) + "\n", Sh("stat -c %u " + ShellQuote(*dir / name)));
    }
    // A new object is used so that the values compared come from the files and not from the memory
    // of the object that generated them.
    NetSslCredentials c;
    Error e;
    dir->Read(c, &e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    EXPECT_EQ(OpensslFingerprint(*dir / "certificate.txt"), c.GetFingerprint().Text());
    EXPECT_NE(nullptr, c.GetKey());
    StrBuf expiration;
    c.GetExpiration(&expiration);
    std::string enddate = Sh("openssl x509 -noout -enddate -in " + ShellQuote(*dir / "certificate.txt"));
    // The expiration has to match openssl's date text character for character, not merely name the
    // same moment.
    EXPECT_EQ("notAfter=" + std::string(expiration.Text()) + "\n", enddate);
}

TEST_F(Generated, ExistingCredentialsAreNeverOverwritten) {
    ASSERT_FALSE(generateError.Test()) << Messages(generateError);
    // One digest over both files, taken before and after, shows a change to either of them.
    std::string before = Sh("cat privatekey.txt certificate.txt | md5sum", dir->dir);
    NetSslCredentials c;
    c.SetDirectory(StrBuf(dir->dir.c_str()));
    Error e;
    c.GenerateCredentials(&e);
    EXPECT_EQ("TQSSLDIR contains credentials, please remove key and certificate files.", Messages(e));
    EXPECT_EQ(before, Sh("cat privatekey.txt certificate.txt | md5sum", dir->dir));
    // A refused generation must not leave the object holding a key or a certificate, neither a new
    // one nor the one on disk.
    EXPECT_EQ(nullptr, c.GetKey());
    EXPECT_EQ(nullptr, c.GetCertificate());
}

TEST(SslCredentialsGenerate, ConfigFileSetsSubjectAndValidityInItsUnits) {
    SslDir d;
    // A umask that would let others read is not what the files get.
    mode_t old = umask(0);
    // The lines mix what must be skipped with what must be taken: comments, a line without an
    // equals sign and the unknown key "Colour", which begins like "C", have no effect. Blanks
    // around keys and values and the carriage return are dropped. UNITS stands before EX here.
    WriteFile(d / "config.txt",
              "# a comment line without meaning\n"
              "#CN = ignored\n"
              "  CN =  cfg.example.test  \r\n"
              "no equals sign here\n"
              "O=Other Org\n"
              "C = DE\n"
              "Colour = blue\n"
              "UNITS = secs\n"
              "EX=2147483647\n");
    NetSslCredentials c;
    c.SetDirectory(StrBuf(d.dir.c_str()));
    Error e;
    c.GenerateCredentials(&e);
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // can leave the test early.
    umask(old);
    ASSERT_FALSE(e.Test()) << Messages(e);
    EXPECT_EQ("600\n", Mode(d / "privatekey.txt"));
    EXPECT_EQ("600\n", Mode(d / "certificate.txt"));
    // ST and L are not in the config file and keep their defaults, while C, O and CN are replaced.
    // The exact match also shows that no blank or carriage return got into the common name.
    EXPECT_EQ("subject=/C=DE/ST=CA/L=Halvern/O=Other Org/CN=cfg.example.test\n",
              Sh("openssl x509 -noout -subject -nameopt compat -in certificate.txt", d.dir));
    std::string span = Sh("s=$(openssl x509 -noout -startdate -in certificate.txt | cut -d= -f2)"
                          " && e=$(openssl x509 -noout -enddate -in certificate.txt | cut -d= -f2)"
                          " && echo $(( $(date -d \"$e\" +%s) - $(date -d \"$s\" +%s) ))",
                          d.dir);
    // This is the largest signed 32-bit number, the longest validity in seconds that fits, and it
    // must come through without overflow.
    EXPECT_EQ("2147483647\n", span);
}

// A common name beyond ASCII is stored as UTF-8: openssl reads it back as written, and the
// certificate's subject matches the very name it was made for.
TEST(SslCredentialsGenerate, CommonNameBeyondAsciiMatchesItself) {
    SslDir d;
    // The two escaped bytes are the UTF-8 form of one accented letter.
    const std::string cn = "caf\xc3\xa9.example.test";
    WriteFile(d / "config.txt", "CN = " + cn + "\n");
    NetSslCredentials made;
    made.SetDirectory(StrBuf(d.dir.c_str()));
    Error e;
    made.GenerateCredentials(&e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    // The utf8 name option makes openssl print the character itself. The other two options fix the
    // separators, a bare comma between fields and blanks around the equals sign, as the expected
    // text has them.
    EXPECT_EQ("subject=C = US,ST = CA,L = Halvern,O = Thessel Autogen Cert,CN = " + cn + "\n",
              Sh("openssl x509 -noout -subject -nameopt utf8,sep_comma_plus,space_eq -in certificate.txt", d.dir));
    NetSslCredentials read;
    d.Read(read, &e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    Error subject;
    read.ValidateSubject(cn.c_str(), nullptr, &subject);
    EXPECT_FALSE(subject.Test()) << Messages(subject);
}

// Lines of config.txt that fail generation before any key is made.
TEST(SslCredentialsGenerate, BadConfigLinesFailNamingTheValue) {
    // The limit is the signed 32-bit range in seconds, 2147483647. 24855 days make 2147472000 and
    // fit, 24856 make 2147558400 and don't. In hours, 596524 * 3600 = 2147486400 is just too many.
    // The message speaks of days whatever the unit.
    const std::string ex = "Certificate config.txt: invalid EX value \"";
    const std::string exEnd = "\", must be number > 0 and <= 24855 days.";
    struct Row {
        const char* config;
        std::string message;
    } rows[] = {
        { "EX=0\n", ex + "0" + exEnd },
        { "EX = -5\n", ex + "-5" + exEnd },
        { "EX=abc\n", ex + "abc" + exEnd },
        { "EX=24856\n", ex + "24856" + exEnd },
        { "UNITS=hours\nEX=596524\n", ex + "596524" + exEnd },
        { "UNITS=weeks\n", "Certificate config.txt: invalid UNITS value, must be either secs, mins, hours, or days." },
        { "EX=0\nUNITS=weeks\n", ex + "0" + exEnd },
    };
    // The last row has two bad lines, and the whole text is compared, so only the EX error may be
    // reported.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.config);
        SslDir d;
        WriteFile(d / "config.txt", row.config);
        NetSslCredentials c;
        c.SetDirectory(StrBuf(d.dir.c_str()));
        Error e;
        c.GenerateCredentials(&e);
        EXPECT_EQ(row.message, Messages(e));
        // A rejected config must leave no private key file behind.
        EXPECT_NE(0, access((d / "privatekey.txt").c_str(), F_OK));
    }
}

// ---- reading ----

TEST(SslCredentialsRead, FingerprintsOfRsaEcAndEd25519KeysMatchOpenssl) {
    // These three kinds of key are encoded differently, which shows that the fingerprint covers
    // the same public key bytes as openssl's digest for each.
    const char* keys[] = {
        "-newkey rsa:2048",
        "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1",
        "-newkey ed25519",
    };
    for (const char* keyOptions : keys) {
        SCOPED_TRACE(keyOptions);
        SslDir d;
        OpensslSelfSigned(d, keyOptions);
        NetSslCredentials c;
        Error e;
        d.Read(c, &e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        EXPECT_EQ(59, c.GetFingerprint().Length());
        EXPECT_EQ(OpensslFingerprint(d / "certificate.txt"), c.GetFingerprint().Text());
    }
}

TEST(SslCredentialsRead, DirectoryFromTheSetting) {
    SslDir d;
    OpensslSelfSigned(d, "-newkey rsa:2048");
    ScopedEnv env;
    // SetDirectory is not called in this test, so the directory can come only from the setting.
    env.Set("TQSSLDIR", d.dir);
    NetSslCredentials c;
    Error e;
    c.ReadCredentials(&e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    env.Set("TQSSLDIR", std::nullopt);
    // A second object is needed, as the first has already read from the directory. The error
    // object is reused, and its text is the bare message only if the first read left it clean.
    NetSslCredentials unset;
    unset.ReadCredentials(&e);
    EXPECT_EQ("TQSSLDIR not defined or does not reference a valid directory.", Messages(e));
}

// Each row spoils one thing of a good directory; reading must fail with the message.
TEST(SslCredentialsRead, DirectoryAndFileChecks) {
    const std::string notSecure = "TQSSLDIR directory or key and certificate files not secure.";
    const std::string notOwned = "TQSSLDIR or credentials files not owned by Thessel process effective user.";
    const std::string missing = "Either privatekey.txt or certificate.txt files do not exist.";
    // Giving a file to another user needs root rights on Linux, so the chown rows work only when
    // the test runs with them.
    int other = EnsureTestUser("tqtcfg");
    std::string chownOther = "chown " + std::to_string(other) + " ";
    // Modes tighter than required, such as 0500 for the directory or 0400 for the files, must
    // pass. Any access for group or others must fail, even mere search permission as in 0711. An
    // empty message means that the read succeeds.
    struct Row {
        const char* what;
        std::string spoil;
        std::string message;
    } rows[] = {
        { "good", "true", "" },
        { "dir 0500", "chmod 0500 .", "" },
        { "files 0400", "chmod 0400 privatekey.txt certificate.txt", "" },
        { "dir 0750", "chmod 0750 .", notSecure },
        { "dir 0711", "chmod 0711 .", notSecure },
        { "dir owned by another user", chownOther + ".", notOwned },
        { "key owned by another user", chownOther + "privatekey.txt", notOwned },
        { "certificate owned by another user", chownOther + "certificate.txt", notOwned },
        { "key 0644", "chmod 0644 privatekey.txt", notSecure },
        { "certificate 0640", "chmod 0640 certificate.txt", notSecure },
        { "key missing", "rm privatekey.txt", missing },
        { "certificate missing", "rm certificate.txt", missing },
        { "not a directory", "rm -r ../ssl && touch ../ssl", "TQSSLDIR not defined or does not reference a valid directory." },
        { "certificate is not PEM", "echo junk > certificate.txt", missing },
        { "key is X25519", "openssl genpkey -algorithm X25519 -out privatekey.txt",
          "Fail load key, not of type RSA/EC/ED25519/ED448." },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SslDir d;
        OpensslSelfSigned(d, "-newkey rsa:2048");
        // The command runs inside the credentials directory, so "." is the directory itself and
        // "../ssl" its name seen from the parent. Every row has its own directory, so the damage
        // does not carry over.
        Sh(row.spoil, d.dir);
        NetSslCredentials c;
        Error e;
        d.Read(c, &e);
        std::string messages = Messages(e);
        // The newest message (listed first) is the one the check names; a
        // step error may come before it.
        EXPECT_EQ(row.message, messages.substr(0, messages.find('\n'))) << messages;
        // A failed read must leave neither half behind, even when only one of the two files was at
        // fault.
        if (e.Test()) {
            EXPECT_EQ(nullptr, c.GetKey());
            EXPECT_EQ(nullptr, c.GetCertificate());
        }
    }
}

TEST(SslCredentialsGenerate, RefusedInAnUnsafeDirectory) {
    SslDir d;
    Sh("chmod 0750 .", d.dir);
    NetSslCredentials c;
    c.SetDirectory(StrBuf(d.dir.c_str()));
    Error e;
    c.GenerateCredentials(&e);
    EXPECT_EQ("TQSSLDIR directory or key and certificate files not secure.", Messages(e));
    // The -A option lists hidden files too, so the refusal must come before any file at all is
    // created.
    EXPECT_EQ("", Sh("ls -A", d.dir));
}

// ---- chains made by an openssl CA ----

// A root, an intermediate and leaves issued by openssl ca with chosen dates.
class Chain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        top = new TempDir("tqchain");
        const std::string& d = top->Path();
        // unique_subject must be off because the three intermediates share one subject, as do the
        // two leaves, and openssl ca would otherwise refuse the repeats. The two v3 sections are
        // picked by name in Issue, and the CA flag in the first lets the intermediates issue
        // leaves.
        WriteFile(top->operator/("ca.cnf"),
                  "[ca]\ndefault_ca = ca_default\n"
                  "[ca_default]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
                  "policy = any\nunique_subject = no\ncopy_extensions = copy\n"
                  "[any]\ncommonName = supplied\n"
                  "[v3_ca]\nbasicConstraints = critical,CA:true\nkeyUsage = keyCertSign,cRLSign\n"
                  "[v3_leaf]\nbasicConstraints = CA:false\n");
        // The order counts: the root signs the intermediates, "inter" has to exist before the
        // dated ones reuse its key, and it signs the leaves. Joined by &&, the first failing step
        // stops the rest and fails the command.
        Sh("touch index.txt && echo 1000 > serial"
           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650"
           "    -subj /CN=TQ-Test-Root -addext basicConstraints=critical,CA:true 2>/dev/null"
           " && " + Issue("inter", "/CN=TQ-Test-Inter", "root", "v3_ca", "") +
           " && " + Issue("inter_old", "/CN=TQ-Test-Inter", "root", "v3_ca",
                          "-startdate 20200101000000Z -enddate 20210101000000Z") +
           " && " + Issue("inter_new", "/CN=TQ-Test-Inter", "root", "v3_ca",
                          "-startdate 20990101000000Z -enddate 21000101000000Z") +
           " && " + Issue("leaf", "/CN=leaf.example.test", "inter", "v3_leaf", "") +
           " && " + Issue("leaf_old", "/CN=leaf.example.test", "inter", "v3_leaf",
                          "-startdate 20200101000000Z -enddate 20210101000000Z"),
           d);
    }
    static void TearDownTestSuite() {
        delete top;
        top = nullptr;
    }
    // The dated intermediates keep the key of "inter", so that they verify the same leaves.
    static std::string Issue(const std::string& name, const std::string& subject, const std::string& ca,
                             const std::string& extensions, const std::string& dates) {
        // Without dates a certificate runs for 365 days from now, so it is valid during the test.
        // Fixed dates put it wholly in the past or far in the future.
        std::string days = dates.empty() ? "-days 365" : dates;
        // Only names starting with "inter_" reuse inter.key. "inter" itself has no underscore and
        // gets a new key, and so does "leaf_old", whose key is written to leaf_old.key.
        std::string key = name.rfind("inter_", 0) == 0 ? "-new -key inter.key" : "-newkey rsa:2048 -nodes -keyout " + name + ".key";
        // This only builds the command text, and the caller runs it. The subject is inserted
        // unquoted, so it must not hold blanks or characters special to the shell.
        return "openssl req " + key + " -out " + name + ".csr -subj " + subject +
               " 2>/dev/null && openssl ca -batch -notext -config ca.cnf -extfile ca.cnf -extensions " + extensions +
               " -cert " + ca + ".pem -keyfile " + ca + ".key -in " + name + ".csr -out " + name + ".pem " + days +
               " 2>/dev/null";
    }
    static std::string Path(const std::string& name) { return top->operator/(name + ".pem"); }

    // openssl verify's first error as (code, depth), or (0, -1) for OK.
    static std::pair<int, int> OpensslVerify(const std::string& args) {
        RunOptions options;
        options.cwd = top->Path();
        // Sh is not used here because openssl verify exits with an error for a bad chain, which is
        // an expected result. Standard error is merged in, so the pattern finds the error line on
        // either stream.
        RunResult r = RunShell("openssl verify " + args + " 2>&1", options);
        std::smatch m;
        std::regex first("error (\\d+) at (\\d+) depth lookup");
        if (std::regex_search(r.out, m, first))
            return { std::stoi(m[1]), std::stoi(m[2]) };
        // Output with neither an error line nor OK, for instance after a wrong option, fails the
        // test instead of passing as a good chain.
        EXPECT_NE(std::string::npos, r.out.find(": OK")) << r.out;
        return { 0, -1 };
    }

    static TempDir* top;
};
TempDir* Chain::top = nullptr;

// Verifies the leaf against a store holding the root, with the untrusted certificates given.
struct PeerCheck {
    NetSslCredentials c;
    Error e;
    X509* leaf = nullptr;
    STACK_OF(X509) * untrusted = sk_X509_new_null();
    X509_STORE* store = X509_STORE_new();
    PeerCheck(const std::string& leafPath, const std::vector<std::string>& chain, const std::string& root) {
        leaf = LoadCert(leafPath);
        for (const std::string& p : chain)
            sk_X509_push(untrusted, LoadCert(p));
        // An empty root path leaves the store empty, so nothing is trusted.
        if (!root.empty()) {
            X509* r = LoadCert(root);
            // The store takes its own reference to the certificate, so the local one is freed
            // right after.
            X509_STORE_add_cert(store, r);
            X509_free(r);
        }
        // A refusal is kept in e for the test to judge, as a constructor can't return it.
        c.SetPeerCertificate(leaf, untrusted, store, &e);
    }
    ~PeerCheck() {
        // The credentials are released before the leaf, the stack and the store they were given
        // are freed. Freeing the stack also frees the chain certificates pushed onto it.
        c.Release(true, true);
        X509_free(leaf);
        sk_X509_pop_free(untrusted, X509_free);
        X509_STORE_free(store);
    }
    // The first depth with a non-zero result, as openssl verify reports it.
    std::pair<int, int> FirstError() const {
        // Depth 0 is the leaf, and ten depths go well beyond the three certificates of the longest
        // chain here. The pair has the same form as that of OpensslVerify, so the two compare
        // directly: an expired intermediate gives (10, 1).
        for (int depth = 0; depth < 10; ++depth)
            if (c.VerifyResult(depth) > 0)
                return { c.VerifyResult(depth), depth };
        return { 0, -1 };
    }
};

TEST_F(Chain, VerifyResultsMatchOpensslVerify) {
    const std::string fatal = "Certificate failed validation.";
    const std::string ignorable = "Certificate chain failed validation.";
    // verifyArgs must describe the same trust and the same untrusted certificates as chain and
    // withRoot. The -no-CA options keep the system's own roots out. A missing issuer or root is
    // forgiven in lenient mode, while wrong dates fail in both. selfSigned is expected also for a
    // leaf whose issuer is absent.
    struct Row {
        const char* what;
        const char* leaf;
        std::vector<std::string> chain;
        bool withRoot;
        std::string verifyArgs;
        std::string strict;   // last message of ValidateChain(false)
        std::string lenient;  // last message of ValidateChain(true)
        bool selfSigned;
    } rows[] = {
        { "complete", "leaf", { "inter" }, true, "-CAfile root.pem -untrusted inter.pem leaf.pem", "", "", false },
        { "intermediate missing", "leaf", {}, true, "-CAfile root.pem leaf.pem", ignorable, "", true },
        { "no trusted root", "leaf", { "inter" }, false, "-no-CAfile -no-CApath -no-CAstore -untrusted inter.pem leaf.pem", ignorable,
          "", false },
        { "intermediate expired", "leaf", { "inter_old" }, true,
          "-CAfile root.pem -untrusted inter_old.pem leaf.pem", fatal, fatal, false },
        { "intermediate not yet valid", "leaf", { "inter_new" }, true,
          "-CAfile root.pem -untrusted inter_new.pem leaf.pem", fatal, fatal, false },
        { "self-signed root as the leaf", "root", {}, false, "-no-CAfile -no-CApath -no-CAstore root.pem", ignorable, "", true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> chainPaths;
        for (const std::string& name : row.chain)
            chainPaths.push_back(Path(name));
        PeerCheck check(Path(row.leaf), chainPaths, row.withRoot ? Path("root") : "");
        // An intermediate outside its dates must not be refused at this point. It comes to light
        // only in the verify results and in ValidateChain.
        ASSERT_FALSE(check.e.Test()) << Messages(check.e);
        EXPECT_EQ(OpensslVerify(row.verifyArgs), check.FirstError());
        EXPECT_EQ(row.selfSigned, check.c.IsSelfSigned());
        struct Judge {
            bool allow;
            const std::string& expected;
        } judges[] = { { false, row.strict }, { true, row.lenient } };
        // Both judgements are made on the same object, so the strict one must not change what the
        // lenient one finds. When there is no newline, find returns npos and the whole text is
        // compared.
        for (const Judge& j : judges) {
            SCOPED_TRACE(j.allow ? "lenient" : "strict");
            Error e;
            check.c.ValidateChain(j.allow, &e);
            std::string messages = Messages(e);
            EXPECT_EQ(j.expected, messages.substr(0, messages.find('\n'))) << messages;
        }
    }
}

TEST_F(Chain, AnExpiredPeerCertificateIsRefusedBeforeVerification) {
    PeerCheck check(Path("leaf_old"), { Path("inter") }, Path("root"));
    EXPECT_EQ("Certificate date range invalid.", Messages(check.e));
    // The refused certificate is not kept, so neither it nor a fingerprint can be read from the
    // object afterwards.
    EXPECT_EQ(nullptr, check.c.GetCertificate());
    EXPECT_TRUE(check.c.GetFingerprint().IsEmpty());
}

TEST_F(Chain, ServedChainOrderAndDates) {
    struct Row {
        const char* what;
        const char* files;
        std::string message;
        bool outOfOrder;
    } rows[] = {
        { "in order", "leaf.pem inter.pem root.pem", "", false },
        { "reordered", "leaf.pem root.pem inter.pem", "", true },
        // A chain certificate out of its dates fails the whole read, and
        // that failure is not lost at the end of the file.
        { "expired chain certificate", "leaf.pem inter_old.pem root.pem", "Certificate date range invalid.", false },
        { "expired last certificate", "leaf.pem inter.pem inter_old.pem", "Certificate date range invalid.", false },
        { "expired end-entity certificate", "leaf_old.pem inter.pem", "Certificate date range invalid.", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SslDir d;
        // "leaf_old" was issued for a key of its own, so the private key has to follow the first
        // certificate named in the row.
        std::string leafKey = std::string(row.files).rfind("leaf_old", 0) == 0 ? "leaf_old.key" : "leaf.key";
        // The order of the names given to cat is the order of the chain in certificate.txt. Both
        // files are set to 600 so that the read gets past the permission checks to the
        // certificates.
        Sh("cd " + ShellQuote(top->Path()) + " && cat " + row.files + " > " + ShellQuote(d / "certificate.txt") +
           " && cp " + leafKey + " " + ShellQuote(d / "privatekey.txt") + " && chmod 600 " +
           ShellQuote(d / "certificate.txt") + " " + ShellQuote(d / "privatekey.txt"));
        NetSslCredentials c;
        Error e;
        d.Read(c, &e);
        EXPECT_EQ(row.message, Messages(e));
        if (e.Test())
            continue;
        // The length leaves out the end-entity certificate: three certificates in the file give 2.
        EXPECT_EQ(2, c.ChainLength());
        Error order;
        // True means out of order, and the error is then set as well. In the reordered row the
        // leaf is followed by the root, which did not issue it.
        EXPECT_EQ(row.outOfOrder, c.CheckCertChainOrder(c.GetCertificate(), &order));
        EXPECT_EQ(row.outOfOrder ? "Certificate chain failed validation." : "", Messages(order));
    }
}

// ---- subjects ----

TEST(SslCredentialsSubject, CommonNameWildcardAndAlternativeNames) {
    SslDir d;
    // In "IP:::1" the first colon ends the type, and the address is "::1". The subject is quoted
    // on its way to the shell, so its asterisk stays as written.
    OpensslSelfSigned(d, "-newkey rsa:2048 -addext subjectAltName=DNS:x.y.z,IP:127.0.0.1,IP:::1", "/CN=*.b.c");
    NetSslCredentials c;
    Error e;
    d.Read(c, &e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    // The wildcard name compares as ".b.c" with the host from its first dot on. "b.c" gives ".c"
    // and "x.a.b.c" gives ".a.b.c", so neither matches, and the asterisk stands for exactly one
    // label. A null host or address means that it is not given.
    struct Row {
        const char* host;
        const char* address;
        bool matches;
    } rows[] = {
        { "a.b.c", nullptr, true },      // wildcard, compared from the first dot
        { "A.b.c", nullptr, true },      // the part before the dot is not compared
        { "a.B.c", nullptr, false },     // the wildcard comparison is byte for byte
        { "b.c", nullptr, false },
        { "x.a.b.c", nullptr, false },
        { "x.y.z", nullptr, true },      // alternative name
        { "X.Y.z", nullptr, true },      // alternative names ignore case
        { "q.y.z", nullptr, false },
        { nullptr, "127.0.0.1", true },  // alternative address
        { nullptr, "::1", true },
        { nullptr, "10.0.0.1", false },
        { "nohost", "10.0.0.1", false },
        { "*.b.c", nullptr, true },      // the common name itself
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.host ? row.host : "-") + " " + (row.address ? row.address : "-"));
        Error se;
        c.ValidateSubject(row.host, row.address, &se);
        if (row.matches)
            EXPECT_FALSE(se.Test()) << Messages(se);
        else
            EXPECT_EQ("Certificate's subject (*.b.c) doesn't match TQPORT (" + std::string(row.host ? row.host : "") +
                          ").",
                      Messages(se));
    }
    // openssl agrees on the alternative names it knows.
    std::string cert = ShellQuote(d / "certificate.txt");
    // For a mismatch openssl prints "does NOT match", which doesn't contain the text looked for,
    // so the check needs no exit status.
    EXPECT_NE(std::string::npos, Sh("openssl x509 -noout -in " + cert + " -checkhost x.y.z").find("does match"));
    EXPECT_NE(std::string::npos, Sh("openssl x509 -noout -in " + cert + " -checkip 127.0.0.1").find("does match"));
}

// ---- library start-up ----

TEST(Library, OnceOnlyIndexAndStartUp) {
    Error e;
    LibraryInit(LibraryOwn, &e);
    EXPECT_FALSE(e.Test()) << Messages(e);
    int index = SslExDataIndex();
    EXPECT_GE(index, 0);
    std::vector<std::thread> threads;
    // The slots start at -2, which can't equal the index, already checked to be at least 0. A slot
    // that no thread wrote would be noticed.
    std::vector<int> seen(8, -2);
    // The loop variable is captured by value because it changes while the threads run. Each thread
    // writes only its own slot, so no lock is needed, and the joins come before the slots are
    // read. The index was first fetched on this thread, so the others must get that same one.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[size_t(i)] = SslExDataIndex(); });
    for (std::thread& t : threads)
        t.join();
    for (int s : seen)
        EXPECT_EQ(index, s);
    // The per-thread start-up and shutdown are called as a pair on the same thread, and neither
    // may set the error.
    LibraryThreadInit(LibraryOpenSsl, &e);
    LibraryThreadShutdown(LibraryOpenSsl, &e);
    EXPECT_FALSE(e.Test()) << Messages(e);
}

}  // namespace
