// Server trust end to end: our client (trust_prog) against openssl s_server and against the
// Python stand-in over TLS, with keys, authorities and fingerprints made and computed by the
// openssl command-line tool. The trust file is checked for its content and mode after each
// command.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"

namespace {

using Strings = std::vector<std::string>;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

bool Listening(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A server process in the background: its input is a pipe held open, its output a file.
class Peer {
public:
    Peer(const Strings& argv, const std::string& output, const Strings& env = {})
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            for (const std::string& v : env)
                putenv(strdup(v.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[0]);
        input = fds[1];
    }
    ~Peer() { Stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        pid = -1;
        if (input >= 0)
            close(input);
        input = -1;
    }

    int pid = -1;
    int input = -1;
};

// A certificate for `name` with `key`, signed by `issuer` with `issuerKey`, carrying one extension.
X509* Issue(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, int extension,
            const char* value)
{
    static long serial = 1;
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 30L * 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(issuer));
    X509_set_pubkey(c, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &context, extension, value);
    X509_add_ext(c, e, -1);
    X509_EXTENSION_free(e);
    X509_sign(c, issuerKey, EVP_sha256());
    return c;
}

// dir/name.pem and .key: a server certificate for localhost under `links` authorities in a row,
// the first signed by dir/authority; the server sends them all. Made here: the command-line tool
// takes a process for each certificate.
bool WriteLongChain(const std::string& dir, const std::string& name, const std::string& authority, int links)
{
    FILE* f = std::fopen((dir + "/" + authority + ".pem").c_str(), "r");
    X509* top = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    f = std::fopen((dir + "/" + authority + ".key").c_str(), "r");
    EVP_PKEY* topKey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    bool ok = top && topKey && key;
    std::vector<X509*> chain;
    X509* issuer = top;
    EVP_PKEY* issuerKey = topKey;
    for (int i = 0; ok && i < links; ++i) {
        chain.insert(chain.begin(), Issue(name + "-link" + std::to_string(i), key, issuer, issuerKey,
                                          NID_basic_constraints, "critical,CA:true"));
        issuer = chain.front();
        issuerKey = key;
    }
    if (ok)
        chain.insert(chain.begin(),
                     Issue("localhost", key, issuer, issuerKey, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"));
    f = ok ? std::fopen((dir + "/" + name + ".pem").c_str(), "w") : nullptr;
    for (X509* c : chain)
        ok = ok && f && PEM_write_X509(f, c) == 1;
    if (f)
        ok = std::fclose(f) == 0 && ok;
    f = ok ? std::fopen((dir + "/" + name + ".key").c_str(), "w") : nullptr;
    ok = ok && f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f)
        ok = std::fclose(f) == 0 && ok;
    for (X509* c : chain)
        X509_free(c);
    X509_free(top);
    EVP_PKEY_free(topKey);
    EVP_PKEY_free(key);
    return ok;
}

class Trust : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        top = new TempDir("tqtrust");
        const char* ext = "subjectAltName=DNS:localhost,IP:127.0.0.1";
        RunResult r = RunShell(
            "set -e; cd " + ShellQuote(top->Path()) + "\n"
            "self() { openssl req -x509 -newkey rsa:2048 -nodes -keyout $1.key -out $1.pem -subj /CN=localhost"
            "  -days 30 2>/dev/null; }\n"
            "ca() { openssl req -x509 -newkey rsa:2048 -nodes -keyout $1.key -out $1.pem -subj /CN=$1 -days 30"
            "  -addext basicConstraints=critical,CA:true 2>/dev/null; }\n"
            "leaf() { openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj /CN=localhost 2>/dev/null;"
            "  printf '%s\\n' '" + std::string(ext) + "' > $1.ext;"
            "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 30 -extfile $1.ext"
            "  -out $1.pem 2>/dev/null; }\n"
            "self one; self two; ca known; ca stranger; leaf signed known; leaf forged stranger\n"
            // Signed by the trusted authority, but for another name.
            "openssl req -newkey rsa:2048 -nodes -keyout wrongname.key -out wrongname.csr -subj /CN=other.example"
            "  2>/dev/null; printf 'subjectAltName=DNS:other.example\\n' > wrongname.ext;"
            "  openssl x509 -req -in wrongname.csr -CA known.pem -CAkey known.key -CAcreateserial -days 30"
            "  -extfile wrongname.ext -out wrongname.pem 2>/dev/null\n"
            // Servers that send their authority along with their own certificate.
            "cat signed.pem known.pem > signedchain.pem; cp signed.key signedchain.key\n"
            "cat forged.pem stranger.pem > forgedchain.pem; cp forged.key forgedchain.key\n");
        ASSERT_EQ(r.status, 0) << r.err;
        // Longer than the hundred links a verification follows.
        ASSERT_TRUE(WriteLongChain(top->Path(), "longchain", "known", 102));
        ASSERT_TRUE(WriteLongChain(top->Path(), "strangerlongchain", "stranger", 102));
    }
    static void TearDownTestSuite()
    {
        delete top;
        top = nullptr;
    }

    static std::string File(const std::string& name) { return (*top) / name; }

    static std::string Fingerprint(const std::string& cert)
    {
        RunResult r = RunShell("openssl x509 -in " + ShellQuote(File(cert + ".pem")) +
                               " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -c");
        std::smatch m;
        std::regex hex("([0-9a-f:]{59})");
        EXPECT_TRUE(std::regex_search(r.out, m, hex)) << r.out;
        return Upper(m[1]);
    }

protected:
    void SetUp() override
    {
        home = std::make_unique<TempDir>("tqtrusthome");
    }
    void TearDown() override { server.reset(); }

    std::string TrustPath() const { return (*home) / "trust"; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string Port() const { return "ssl:" + Address(); }
    std::string ServerOutput() const { return ReadFile((*home) / "server.out"); }

    // openssl s_server with a key pair made above; -quiet leaves only what clients send.
    void OpensslServer(const std::string& cert)
    {
        server.reset();
        server = std::make_unique<Peer>(
            Strings{ "openssl", "s_server", "-accept", Address(), "-cert", File(cert + ".pem"), "-key",
                     File(cert + ".key"), "-quiet" },
            (*home) / "server.out");
        AwaitListening();
    }

    // The Python stand-in versioning server over TLS, which answers commands.
    void StandinServer(const std::string& cert)
    {
        server.reset();
        std::string dir = std::string(TQ_SOURCE_DIR "/tests/client/");
        server = std::make_unique<Peer>(
            Strings{ "python3", dir + "tls_standin.py", "--port", std::to_string(port) }, (*home) / "server.out",
            Strings{ "STANDIN_CERT=" + File(cert + ".pem"), "STANDIN_KEY=" + File(cert + ".key"),
                     "STANDIN_LOG=" + (*home) / "standin.log" });
        AwaitListening();
    }

    void AwaitListening()
    {
        for (int i = 0; i < 400 && !Listening(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(Listening(port)) << ServerOutput();
    }

    RunResult Client(const Strings& words, const std::string& tunables = "", const std::string& input = "",
                     const std::string& tqport = "")
    {
        RunOptions options;
        options.input = input;
        options.keepEnv = false;
        options.env = { "PATH=/usr/bin:/bin", "HOME=" + home->Path(), "TQTRUST=" + TrustPath(),
                        "TQCHARSET=none", "TQENVIRO=" + (*home) / "enviro", "TQTICKETS=" + (*home) / "tickets" };
        Strings argv = { std::string(TQ_TEST_HELPER_DIR "/trust_prog"), tqport.empty() ? Port() : tqport,
                         tunables.empty() ? "net.maxwait=2" : "net.maxwait=2," + tunables };
        argv.insert(argv.end(), words.begin(), words.end());
        return RunProgram(argv, options);
    }

    std::string Entry(const std::string& address, const std::string& marker, const std::string& cert) const
    {
        return address + "=" + marker + ":" + Fingerprint(cert) + "\n";
    }

    // The trust file's text, after checking that only its owner may read it and nobody write it.
    std::string TrustText() const
    {
        struct stat st;
        if (stat(TrustPath().c_str(), &st) != 0)
            return "<none>";
        EXPECT_EQ(st.st_mode & 07777, 0400u);
        return ReadFile(TrustPath());
    }

    std::unique_ptr<TempDir> home;
    std::unique_ptr<Peer> server;
    HeldPort held;
    int port = held.Port();
    static TempDir* top;
};
TempDir* Trust::top = nullptr;

const char* const kChanged = "******* WARNING TQPORT IDENTIFICATION HAS CHANGED! *******\n"
                             "It is possible that someone is intercepting your connection\n"
                             "to the Thessel TQPORT '";

// Nothing reaches a server whose key is unknown; "trust -y" records it, then commands go through.
TEST_F(Trust, UnknownKeyIsRefusedUntilTrusted)
{
    OpensslServer("one");
    RunResult r = Client({ "info" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The authenticity of '" + Address() + "' can't be established,\n"
                     "this may be your first attempt to connect to this TQPORT.\n"
                     "The fingerprint for the key sent to your client is\n" +
                         Fingerprint("one") + "\nTo allow connection use the 'tq trust' command.\n")
        << r.out;
    EXPECT_EQ(TrustText(), "<none>");

    r = Client({ "trust", "-y" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "The fingerprint of the server of your TQPORT setting\n'" + Port() + "' (" + Address() +
                         ") is not known.\nThat fingerprint is " + Fingerprint("one") +
                         "\nAdded trust for TQPORT '" + Port() + "' (" + Address() + ")\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(TrustText(), Entry(Address(), "**++**", "one"));
    // The server has seen handshakes only: no frame of any client so far.
    EXPECT_FALSE(Has(ServerOutput(), "protocol")) << ServerOutput();
    EXPECT_FALSE(Has(ServerOutput(), "user-")) << ServerOutput();

    r = Client({ "trust" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Trust already established.\n");
    r = Client({ "trust", "--status" });
    EXPECT_EQ(r.out, Address() + " " + Fingerprint("one") + "\n");
    // s_server answers nothing: the command itself times out, but its frames arrived.
    Client({ "info" });
    EXPECT_TRUE(Has(ServerOutput(), "user-info")) << ServerOutput();
    EXPECT_EQ(TrustText(), Entry(Address(), "**++**", "one"));
}

TEST_F(Trust, TrustedServerAnswersCommands)
{
    StandinServer("one");
    RunResult r = Client({ "info" });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "To allow connection use the 'tq trust' command.")) << r.err;
    std::string log = ReadFile((*home) / "standin.log");
    EXPECT_TRUE(Has(log, "\"handshake\"")) << log;
    EXPECT_FALSE(Has(log, "\"message\"")) << log;

    EXPECT_EQ(Client({ "trust", "--yes" }).status, 0);
    r = Client({ "info" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Server version: stand-in")) << r.out;
    log = ReadFile((*home) / "standin.log");
    EXPECT_TRUE(Has(log, "\"func\": \"user-info\"")) << log;
}

// The server's key changes: refused, kept without -f, replaced with -f; a replacement recorded
// in advance takes over silently once the server presents it.
TEST_F(Trust, KeyRotation)
{
    OpensslServer("one");
    ASSERT_EQ(Client({ "trust", "-y" }).status, 0);
    OpensslServer("two");
    RunResult r = Client({ "info" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kChanged) + Address() +
                         "'\nIf this is not a scheduled key change, then you should contact\n"
                         "your Thessel administrator.\nThe fingerprint for the mismatched key sent to your "
                         "client is\n" +
                         Fingerprint("two") + "\nTo allow connection use the 'tq trust' command.\n");

    r = Client({ "trust", "-y" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Can't trust mismatched TQPORT key without the '-f' force option.\n");
    EXPECT_TRUE(Has(r.err, kChanged)) << r.err;
    EXPECT_EQ(TrustText(), Entry(Address(), "**++**", "one"));

    r = Client({ "trust", "-f", "-y" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Added trust for TQPORT '" + Port() + "' (" + Address() + ")\n");
    EXPECT_EQ(TrustText(), Entry(Address(), "**++**", "two"));

    // Planned change back to the first key.
    r = Client({ "trust", "-r", "-i", Fingerprint("one") });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Added trust for TQPORT '" + Port() + "' (" + Address() + ")\n");
    EXPECT_EQ(TrustText(), Entry(Address(), "**++**", "two") + Entry(Address(), "++++++", "one"));
    r = Client({ "trust", "-l", "-r" });
    EXPECT_EQ(r.out, Address() + " " + Fingerprint("one") + "\n");
    OpensslServer("one");
    r = Client({ "trust" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Trust already established.\n");
    EXPECT_EQ(TrustText(), Entry(Address(), "**++**", "one"));

    // -r -d removes the replacement entry only.
    ASSERT_EQ(Client({ "trust", "-r", "-i", Fingerprint("two") }).status, 0);
    r = Client({ "trust", "-r", "-d" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Removed trust for TQPORT '" + Port() + "' (" + Address() + ")\n");
    EXPECT_EQ(TrustText(), Entry(Address(), "**++**", "one"));
    r = Client({ "trust", "-d" });
    EXPECT_EQ(r.out, "Removed trust for TQPORT '" + Port() + "' (" + Address() + ")\n");
    EXPECT_EQ(TrustText(), "");
}

// Only "y" and "yes" establish trust at the prompt; -n refuses without asking.
TEST_F(Trust, PromptAndRefusals)
{
    OpensslServer("one");
    struct Row {
        Strings words;
        std::string input;
        int status;
        bool added;
    };
    const Row rows[] = {
        { { "trust" }, "Y\n", 1, false },
        { { "trust" }, "YES\n", 1, false },
        { { "trust" }, "no\n", 1, false },
        { { "trust" }, "", 1, false },
        { { "trust", "-n" }, "", 1, false },
        { { "trust", "--no" }, "yes\n", 1, false },
        { { "trust" }, "y\n", 0, true },
        { { "trust" }, "yes\n", 0, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words.back() + " answering '" + row.input + "'");
        unlink(TrustPath().c_str());
        RunResult r = Client(row.words, "", row.input);
        EXPECT_EQ(r.status, row.status) << r.err;
        bool asked = row.words.size() == 1;
        EXPECT_EQ(Has(r.out, "Are you sure you want to establish trust (yes/no)? "), asked) << r.out;
        EXPECT_EQ(TrustText(), row.added ? Entry(Address(), "**++**", "one") : "<none>");
    }
}

TEST_F(Trust, OptionsAndHelp)
{
    OpensslServer("one");
    const std::string usage = "tq [ -p port ] trust [ -y -n -d -l -f -r -i <fingerprint> ]\n"
                              "\tOnly one of -y -n -d -l -i is allowed.\n"
                              "\tUse tq trust -h for detailed help.\n";
    for (const Strings& words : { Strings{ "-y", "-n" }, Strings{ "-d", "-i", "AB" }, Strings{ "-l", "-h" },
                                  Strings{ "--yes", "--status" } }) {
        Strings argv = { "trust" };
        argv.insert(argv.end(), words.begin(), words.end());
        RunResult r = Client(argv);
        SCOPED_TRACE(words[0] + " " + words[1]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage + "\nToo many options on command!\n");
        EXPECT_EQ(TrustText(), "<none>");
    }
    // Unknown letters, and long forms that -d and -f do not have.
    for (const char* word : { "-x", "--delete", "--force" }) {
        SCOPED_TRACE(word);
        RunResult refused = Client({ "trust", word });
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(Has(refused.err, usage)) << refused.err;
        EXPECT_EQ(TrustText(), "<none>");
    }
    RunResult r;

    r = Client({ "trust", "-h" });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.rfind("\n\ttrust -- Establish trust of an SSL connection\n\n"
                            "\ttq trust [ -l -y -n -d -f -r -i <fingerprint> ]\n\n",
                            0) == 0)
        << r.out;
    EXPECT_TRUE(Has(r.out, "\twill replace the primary.  This flag can be combined with -l, -i,\n\tor -d.\n"))
        << r.out;
    EXPECT_EQ(TrustText(), "<none>");
}

// The trust command asks nothing of a plain TCP server.
TEST_F(Trust, PlainConnectionNeedsNoTrust)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    RunResult r = Client({ "trust", "-y" }, "", "", Address());
    close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Only SSL connections require trust\n");
    EXPECT_EQ(TrustText(), "<none>");
}

// A certificate may vouch for an unknown key: under validate 1 only through an authority named
// by ssl.client.ca.path; under 2 never for an authority nobody trusts, even with the right name,
// nor for a chain too long to be followed to its authority; under either never for a certificate
// that names another host.
TEST_F(Trust, CertificateChainAndSubject)
{
    const std::string known = "ssl.client.ca.path=" + File("known.pem");
    struct Row {
        const char* cert;
        std::string tunables;
        bool accepted;
    };
    const Row rows[] = {
        { "signed", known, true },
        { "signed", known + ",ssl.client.cert.validate=2", true },
        { "signed", known + ",ssl.client.cert.validate=0", false },
        { "signed", "ssl.client.ca.path=" + File("stranger.pem"), false },
        { "forged", known, false },
        { "forged", known + ",ssl.client.cert.validate=2", false },
        { "signedchain", known + ",ssl.client.cert.validate=2", true },
        // A stranger's authority sent along is never taken for a trusted one.
        { "forgedchain", known + ",ssl.client.cert.validate=2", false },
        { "forgedchain", known, false },
        { "one", known + ",ssl.client.cert.validate=2", false },
        // Cut off before its end, a chain shows no authority, whoever signed it.
        { "strangerlongchain", known + ",ssl.client.cert.validate=2", false },
        { "longchain", known + ",ssl.client.cert.validate=2", false },
        { "longchain", known, false },
        // The subject check's verdict counts, whatever the chain.
        { "wrongname", known, false },
        { "wrongname", known + ",ssl.client.cert.validate=2", false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.cert) + " " + row.tunables);
        StandinServer(row.cert);
        RunResult r = Client({ "info" }, row.tunables);
        EXPECT_EQ(r.status, row.accepted ? 0 : 1) << r.err;
        EXPECT_EQ(Has(r.out, "Server version: stand-in"), row.accepted) << r.out << r.err;
        if (!row.accepted) {
            EXPECT_TRUE(Has(r.err, "The authenticity of '" + Address() + "' can't be established")) << r.err;
        }
        EXPECT_EQ(TrustText(), "<none>");
    }
}

// With ssl.client.trust.name 1 a certificate that names the written host is recorded under that
// address too, and one that names another host is not; 2 refuses a self-signed certificate by
// name.
TEST_F(Trust, TrustByName)
{
    StandinServer("signedchain");
    std::string written = "localhost:" + std::to_string(port);
    RunResult r = Client({ "trust", "-y" }, "ssl.client.cert.validate=0", "", "ssl:" + written);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Added trust for TQPORT 'ssl:" + written + "' (" + written + ")\n")) << r.out;
    EXPECT_EQ(TrustText(), Entry(Address(), "**++**", "signed") + Entry(written, "**++**", "signed"));
    r = Client({ "info" }, "ssl.client.cert.validate=0", "", "ssl:" + written);
    EXPECT_EQ(r.status, 0) << r.err;

    // A certificate that names another host is recorded under the connected address alone.
    unlink(TrustPath().c_str());
    StandinServer("wrongname");
    r = Client({ "trust", "-y" }, "ssl.client.cert.validate=0,ssl.client.ca.path=" + File("known.pem"), "",
               "ssl:" + written);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Added trust for TQPORT 'ssl:" + written + "' (" + Address() + ")\n")) << r.out;
    EXPECT_EQ(TrustText(), Entry(Address(), "**++**", "wrongname"));

    unlink(TrustPath().c_str());
    OpensslServer("one");
    r = Client({ "trust", "-y" }, "ssl.client.trust.name=2");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "Cannot trust self-signed certificate by hostname!")) << r.err;
    EXPECT_EQ(TrustText(), "<none>");
}

} // namespace
