// The TLS endpoint and transport against independent TLS stacks: our client
// against openssl s_server and gnutls-serv, our server against openssl
// s_client and gnutls-cli (ssl_prog is our side), plain peers on either side,
// and waits that a silent peer must not stretch.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/scopedenv.h"
#include "common/values.h"
#include "net/endpoint.h"
#include "net/msgs.h"
#include "net/ssl.h"
#include "net/tcp.h"
#include "support/settingstable.h"

namespace {

// Two kinds of test check the TLS transport here. Script tests run shell commands that pair
// ssl_prog, whose path Prog returns, with an outside tool, and judge the combined output and exit
// status. The later tests open endpoints inside this process through Listener, Connect and Pair,
// with a thread where both sides must act at once. Both kinds take credentials from the directory
// that the Tls fixture fills once, and in process TQSSLDIR has to be set before an "ssl:" Listener
// is made. The scripts reuse fixed file names in that directory, so they must not run side by
// side.
std::string Prog() { return std::string(TQ_TEST_HELPER_DIR "/ssl_prog"); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, so the character is taken as
    // unsigned.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

// Shell functions the scripts share: waiting for a port to listen and for
// our server to print its port.
const char* const kPrelude =
    "set -u\n"
    "listening() { for i in $(seq 200); do ss -ltn | grep -q \":$1 \" && return 0; sleep 0.05; done; return 1; }\n"
    "ourport() { for i in $(seq 200); do p=$(sed -n 's/^port: //p' \"$1\"); [ -n \"$p\" ] && echo $p && return 0;"
    " sleep 0.05; done; return 1; }\n";

// A credentials directory of a self-signed RSA certificate for localhost
// (and, for chains, a root that signs a leaf), shared by the whole program.
class Tls : public ::testing::Test {
public:
    // Runs once before the first Tls test. The commands are joined by &&, so the first that fails
    // decides the status. It leaves three directories of the same layout: "ssl" for localhost,
    // "other" with a different subject that a reload can be told by, and "chain", whose
    // certificate file holds the leaf first and then the root.
    static void SetUpTestSuite() {
        top = new TempDir("tqtls");
        RunResult r = RunShell(
            "cd " + ShellQuote(top->Path()) +
            " && mkdir -m 700 ssl chain other"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ssl/privatekey.txt -out ssl/certificate.txt"
            "    -subj /CN=localhost -days 30 2>/dev/null"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other/privatekey.txt -out other/certificate.txt"
            "    -subj /CN=other.example -days 30 2>/dev/null"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj /CN=TQ-Root -days 30"
            "    -addext basicConstraints=critical,CA:true 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -keyout chain/privatekey.txt -out leaf.csr -subj /CN=TQ-Leaf"
            "    2>/dev/null"
            " && openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -days 30"
            "    -out leaf.pem 2>/dev/null"
            " && cat leaf.pem root.pem > chain/certificate.txt"
            " && chmod 600 ssl/* chain/* other/*");
        ASSERT_EQ(0, r.status) << r.err;
    }
    // Dir and Script go through top, so neither may be called once this has run.
    static void TearDownTestSuite() {
        delete top;
        top = nullptr;
    }
    static std::string Dir(const std::string& name) { return top->operator/(name); }

    // Runs a script in the shared directory with TQSSLDIR naming `ssldir`.
    static RunResult Script(const std::string& body, const std::string& ssldir = "ssl") {
        RunOptions options;
        // The scripts name their files relative to this directory, such as ssl/certificate.txt and
        // srv.out.
        options.cwd = top->Path();
        // The prelude comes first because the bodies call its functions; its two waits give up
        // after 200 tries of 0.05 seconds, about 10 seconds. The body finds ssl_prog in $P.
        std::string script = std::string(kPrelude) + "export TQSSLDIR=" + ShellQuote(Dir(ssldir)) +
                             "\nP=" + ShellQuote(Prog()) + "\n" + body;
        return RunShell(script, options);
    }

    // Works out the expected fingerprint without our code: SHA-1 over the DER form of the
    // certificate's public key, not over the whole certificate. The result is put in upper case to
    // match what ssl_prog prints.
    static std::string OpensslFingerprint(const std::string& cert) {
        RunResult r = RunShell("openssl x509 -in " + ShellQuote(cert) +
                               " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -c");
        std::smatch m;
        // A SHA-1 digest is 20 bytes: 40 hex digits and 19 colons between the pairs make 59
        // characters.
        std::regex hex("([0-9a-f:]{59})");
        // An ASSERT cannot be used in a function that returns a value. After a failed search the
        // group is unmatched and the result is an empty string.
        EXPECT_TRUE(std::regex_search(r.out, m, hex)) << r.out;
        return Upper(m[1]);
    }

    // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite.
    static TempDir* top;
};
TempDir* Tls::top = nullptr;

// Our client, sending one line, against openssl s_server with the options.
// s_server ends the connection when its input closes, which happens once the
// line arrived or our client ended (a warning on its error stream is no end).
RunResult ClientAgainstSServer(const std::string& serverOptions, const std::string& tunables,
                               const std::string& extra = "") {
    HeldPort port;
    std::string p = port.Text();
    std::ostringstream s;
    // Descriptor 3 keeps the fifo's writing end open, so s_server sees no end of input until "exec
    // 3>&-". The client is started with 3 closed; if it inherited it, the fifo would stay open
    // while the client waits for the server to finish, and both would hang until their timeouts.
    // The last loop waits for the "end" line so that ss.out is complete before it is printed. The
    // exit status is the client's, or 9 if the server never listened.
    s << "rm -f ss.out kl.server cl.out cl.err in.fifo && mkfifo in.fifo\n"
      << "(timeout 20 openssl s_server -accept 127.0.0.1:" << p
      << " -cert ssl/certificate.txt -key ssl/privatekey.txt -naccept 1 " << serverOptions
      << " < in.fifo > ss.out 2>&1; echo end >> ss.out) &\n"
      << "exec 3> in.fifo\n"
      << "listening " << p << " || exit 9\n"
      << "echo 'hello over tls' | timeout 20 $P client ssl:127.0.0.1:" << p << " '" << tunables << "' " << extra
      << " > cl.out 2> cl.err 3>&- &\n"
      << "client=$!\n"
      << "for i in $(seq 300); do grep -q 'hello over tls' ss.out && break; kill -0 $client 2>/dev/null || break;"
      << " sleep 0.05; done\n"
      << "exec 3>&-\n"
      << "wait $client; rc=$?\n"
      << "for i in $(seq 300); do grep -q '^end$' ss.out && break; sleep 0.05; done\n"
      << "cat cl.out; cat cl.err >&2; echo '--- s_server'; cat ss.out; exit $rc\n";
    // Old output, including kl.server, is removed at the start of the script, so a result cannot
    // come from an earlier run.
    return Tls::Script(s.str());
}

TEST_F(Tls, OurClientAgainstOpensslServer) {
    // Computed once, since all rows serve the same certificate.
    const std::string fingerprint = OpensslFingerprint(Dir("ssl/certificate.txt"));
    // For rows that connect, expect names the cipher s_server reports. The two refusals come from
    // our own settings: a maximum of TLS 1.2 against a server that speaks just 1.3, and cipher
    // lists with nothing in common.
    struct Row {
        const char* what;
        std::string serverOptions;
        std::string tunables;
        bool connects;
        std::string expect;  // in s_server's output, or in our error
    } rows[] = {
        { "TLS 1.2", "-tls1_2", "", true, "CIPHER is ECDHE-RSA-AES128-GCM-SHA256" },
        { "TLS 1.3", "-tls1_3", "", true, "CIPHER is TLS_AES_256_GCM_SHA384" },
        { "a named cipher", "-tls1_2 -cipher AES256-SHA", "", true, "CIPHER is AES256-SHA" },
        { "a named suite", "-tls1_3", "ssl.client.cipher.suites=TLS_CHACHA20_POLY1305_SHA256", true,
          "CIPHER is TLS_CHACHA20_POLY1305_SHA256" },
        { "a version the bounds refuse", "-tls1_3", "ssl.client.tls.version.max=12", false,
          "SSL protocol error (fix the TLS settings): ssl:127.0.0.1:" },
        { "no cipher in common", "-tls1_2 -cipher AES256-SHA", "ssl.client.cipher.list=ECDHE-RSA-AES128-GCM-SHA256",
          false, "SSL connect to ssl:127.0.0.1:" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunResult r = ClientAgainstSServer(row.serverOptions, row.tunables);
        if (row.connects) {
            EXPECT_EQ(0, r.status) << r.err << r.out;
            EXPECT_TRUE(Has(r.out, "fingerprint: " + fingerprint + "\n")) << r.out;
            EXPECT_TRUE(Has(r.out, row.expect)) << r.out;
            // The line has to appear after the marker, in what the server printed. The first test
            // also guards substr, which would throw if the marker were not found.
            EXPECT_TRUE(Has(r.out, "--- s_server") && Has(r.out.substr(r.out.find("--- s_server")), "hello over tls"))
                << r.out;
        } else {
            // Exactly 1 is ssl_prog's own failure; a server that never listened gives 9 and a
            // timeout gives 124, so neither passes for a refusal.
            EXPECT_EQ(1, r.status) << r.err << r.out;
            EXPECT_TRUE(Has(r.err, row.expect)) << r.err;
            EXPECT_FALSE(Has(r.out, "hello over tls")) << r.out;
        }
    }
}

TEST_F(Tls, NothingIsSentBeforeTheServerIsTrusted) {
    // With "notrust" ssl_prog skips TrustServer after the handshake and still calls Send, which
    // has to fail. The script does not wait for the missing line, because its loop also stops when
    // the client is gone.
    RunResult r = ClientAgainstSServer("-tls1_2", "", "notrust");
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "Nothing was sent to ssl:127.0.0.1:")) << r.err;
    // The handshake took place; no application byte reached the server.
    EXPECT_TRUE(Has(r.out, "CIPHER is")) << r.out;
    EXPECT_FALSE(Has(r.out, "hello over tls")) << r.out;
}

// Reads a key log as a sorted list without comments and blank lines, so that two logs compare
// equal even if the sides wrote their lines in different order.
std::vector<std::string> SecretLines(const std::string& path) {
    std::istringstream in(ReadFile(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(Tls, KeyLogLinesEqualTheServersAndTheFileStaysPrivate) {
    for (const char* version : { "-tls1_2", "-tls1_3" }) {
        SCOPED_TRACE(version);
        std::string ours = Dir("kl.client");
        // The second version must start without the first one's lines, since the server's log is
        // removed before each run too.
        unlink(ours.c_str());
        RunResult r = ClientAgainstSServer(std::string(version) + " -keylogfile kl.server", "ssl.keylog.file=" + ours);
        ASSERT_EQ(0, r.status) << r.err;
        std::vector<std::string> lines = SecretLines(ours);
        // Two empty logs would also compare equal below, so this makes sure something was written.
        EXPECT_FALSE(lines.empty());
        EXPECT_EQ(SecretLines(Dir("kl.server")), lines);
        struct stat st;
        ASSERT_EQ(0, stat(ours.c_str(), &st));
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }
    // A file others can read, or a link, is refused; the connection goes on.
    struct Row {
        const char* what;
        std::string prepare;
    } rows[] = {
        { "readable by others", "echo old > kl.client && chmod 644 kl.client" },
        { "a symbolic link", "echo old > kl.target && chmod 600 kl.target && ln -s kl.target kl.client" },
        { "another user's file", "echo old > kl.client && chmod 600 kl.client && chown tqtcfg kl.client" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The user has to exist before the last row's chown. Giving a file away needs privilege,
        // so without it the preparation fails, not the check of our client.
        EnsureTestUser("tqtcfg");
        // Both names are removed first, because ln -s fails if kl.client is still there from the
        // row before.
        RunResult prep = Script("rm -f kl.client kl.target && " + row.prepare);
        ASSERT_EQ(0, prep.status) << prep.err;
        RunResult r = ClientAgainstSServer("-tls1_2", "ssl.keylog.file=" + Dir("kl.client"));
        // A refused log costs a message on the error stream and nothing more: the client still
        // ends with 0.
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(Has(r.err, "ssl.keylog.file")) << r.err;
        // Reading follows a symbolic link, so in that row this shows the link's target untouched.
        EXPECT_EQ("old\n", ReadFile(Dir("kl.client")));
    }
}

// Our server (one connection, or more with a reload before each) against
// openssl s_client with the options; the client sends one line.
RunResult ServerAgainstSClient(const std::string& clientOptions, const std::string& tunables,
                               const std::string& ssldir = "ssl") {
    std::ostringstream s;
    // Port 0 lets the system choose, and the script learns the number from the "port:" line. The
    // end of echo's input makes s_client finish, which ends the server's single connection. The
    // script waits for the server before printing its files, so they are complete. The exit status
    // is s_client's.
    s << "rm -f srv.out\n"
      << "timeout 20 $P server ssl:127.0.0.1:0 '" << tunables << "' 1 > srv.out 2> srv.err &\n"
      << "server=$!\n"
      << "port=$(ourport srv.out) || exit 9\n"
      << "echo 'hello from s_client' | timeout 20 openssl s_client -connect 127.0.0.1:$port " << clientOptions
      << " 2>&1\n"
      << "rc=$?; wait $server\n"
      << "echo '--- server'; cat srv.out; echo '--- server errors'; cat srv.err; exit $rc\n";
    return Tls::Script(s.str(), ssldir);
}

TEST_F(Tls, OurServerAgainstOpensslClient) {
    // Some rows differ from another in the tunables alone: AES256-SHA is refused by default and
    // accepted once the minimum version is 11, although the connection itself still uses TLS 1.2.
    // Likewise TLS 1.3 is refused until the maximum is 13. Refused rows leave expect empty, as
    // they are judged by the server's output.
    struct Row {
        const char* what;
        std::string clientOptions;
        std::string tunables;
        std::vector<std::string> expect;
        bool refused;
    } rows[] = {
        { "defaults: TLS 1.2 and one cipher", "-tls1_2", "",
          { "New, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256" }, false },
        { "TLS 1.3 refused by default", "-tls1_3", "", {}, true },
        { "a cipher outside the list", "-tls1_2 -cipher AES256-SHA", "", {}, true },
        { "secondary suite", "-tls1_2 -cipher ALL", "ssl.secondary.suite=1", { "Cipher is CAMELLIA256-SHA", "Protocol  : TLSv1.2" },
          false },
        { "TLS 1.3 allowed", "-tls1_3", "ssl.tls.version.max=13", { "New, TLSv1.3, Cipher is" }, false },
        { "legacy cipher with TLS 1.1 allowed", "-tls1_2 -cipher AES256-SHA", "ssl.tls.version.min=11",
          { "Cipher is AES256-SHA", "Protocol  : TLSv1.2" }, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunResult r = ServerAgainstSClient(row.clientOptions, row.tunables);
        // If the marker is missing, find returns npos and min picks the size, which gives an empty
        // string where substr would otherwise throw.
        std::string server = r.out.substr(std::min(r.out.size(), r.out.find("--- server")));
        if (row.refused) {
            // Looks at the server's part alone: the line must not have come through, and the error
            // must be the one from our accept.
            EXPECT_FALSE(Has(server, "hello from s_client")) << r.out;
            EXPECT_TRUE(Has(server, "SSL connection accept failed")) << r.out;
            continue;
        }
        for (const std::string& e : row.expect)
            EXPECT_TRUE(Has(r.out, e)) << e << "\n" << r.out;
        EXPECT_TRUE(Has(server, "hello from s_client")) << r.out;
        // No session tickets in either version.
        EXPECT_FALSE(Has(r.out, "TLS session ticket:")) << r.out;
    }
}

TEST_F(Tls, ChainIsServedInFileOrder) {
    RunResult r = ServerAgainstSClient("-tls1_2 -showcerts", "", "chain");
    // The number is the position in the chain as sent, s: the subject and i: the issuer. The leaf
    // at 0 is followed by the root, which issued itself, just as the two were joined in
    // chain/certificate.txt.
    EXPECT_TRUE(Has(r.out, " 0 s:CN = TQ-Leaf\n   i:CN = TQ-Root")) << r.out;
    EXPECT_TRUE(Has(r.out, " 1 s:CN = TQ-Root\n   i:CN = TQ-Root")) << r.out;
    EXPECT_TRUE(Has(r.out, "hello from s_client")) << r.out;
}

TEST_F(Tls, ReloadServesTheReplacedCredentials) {
    // A chain first: the context and the credentials each let go of it.
    RunResult prep = Script("rm -rf reload && cp -a chain reload");
    ASSERT_EQ(0, prep.status);
    std::ostringstream s;
    // The count of 2 makes ssl_prog call ReloadCredentials between the two connections. Each show
    // connects once and prints the subject of the certificate it was served.
    s << "(timeout 30 $P server ssl:127.0.0.1:0 '' 2 > srv.out 2> srv.err &)\n"
      << "port=$(ourport srv.out) || exit 9\n"
      << "show() { echo | timeout 10 openssl s_client -connect 127.0.0.1:$port -tls1_2 2>/dev/null"
         " | openssl x509 -noout -subject; }\n"
      << "show\n"
      << "cp other/privatekey.txt other/certificate.txt reload/\n"
      << "show\n";
    RunResult r = Script(s.str(), "reload");
    // One line per connection: the leaf of the chain first, then the subject from "other".
    EXPECT_EQ("subject=CN = TQ-Leaf\nsubject=CN = other.example\n", r.out) << r.err;
}

TEST_F(Tls, GnutlsOnEitherSide) {
    // gnutls-cli against our server.
    std::ostringstream s;
    // The certificate is self-signed, so gnutls-cli is told not to check it against an authority.
    s << "timeout 20 $P server ssl:127.0.0.1:0 '' 1 > srv.out 2> srv.err &\n"
      << "server=$!\n"
      << "port=$(ourport srv.out) || exit 9\n"
      << "echo 'hello from gnutls' | timeout 20 gnutls-cli --no-ca-verification -p $port 127.0.0.1 2>&1\n"
      << "wait $server\n"
      << "echo '--- server'; cat srv.out srv.err\n";
    RunResult r = Script(s.str());
    // gnutls-cli's own summary of the session: version, key exchange, signature and cipher, as our
    // server's defaults settle them.
    EXPECT_TRUE(Has(r.out, "(TLS1.2-X.509)-(ECDHE-SECP256R1)-(RSA-SHA256)-(AES-128-GCM)")) << r.out;
    EXPECT_TRUE(Has(r.out.substr(r.out.find("--- server")), "hello from gnutls")) << r.out;

    // Our client against gnutls-serv, which echoes; the maximum wait ends our read.
    HeldPort port;
    std::string p = port.Text();
    std::ostringstream c;
    // gnutls-serv goes on serving after our line, so the script has to kill it. Without
    // net.maxwait the client would keep waiting for more after the echo.
    c << "timeout 20 gnutls-serv --echo -p " << p
      << " --x509keyfile ssl/privatekey.txt --x509certfile ssl/certificate.txt > gs.out 2>&1 &\n"
      << "gnutls=$!\n"
      << "listening " << p << " || exit 9\n"
      << "echo 'echo me' | timeout 20 $P client ssl:127.0.0.1:" << p << " net.maxwait=2\n"
      << "kill $gnutls; wait $gnutls\n";
    r = Script(c.str());
    // The script ends with the wait for a killed server, so its status says nothing about the
    // client and the checks go by the output.
    EXPECT_TRUE(Has(r.out, "fingerprint: " + OpensslFingerprint(Dir("ssl/certificate.txt")))) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "echo me")) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "TCP receive exceeded maximum configured duration of 2 seconds.")) << r.err;
}

TEST_F(Tls, PlainClientGetsTheRefusalInClear) {
    std::ostringstream s;
    // The Python side sends five plain bytes and then reads to the end of the stream. It finishes
    // because ssl_prog shuts down its sending side after the refusal.
    s << "(timeout 20 $P server ssl:127.0.0.1:0 '' 1 > srv.out 2> srv.err &)\n"
      << "port=$(ourport srv.out) || exit 9\n"
      << "python3 -c 'import socket,sys; s=socket.create_connection((\"127.0.0.1\", int(sys.argv[1])));"
         " s.sendall(b\"hello\"); print(s.makefile(\"rb\").read().decode(), end=\"\")' $port\n";
    RunResult r = Script(s.str());
    // Compares the whole output, so a stray TLS record before or after the text would show.
    EXPECT_EQ("Failed client connect, server using SSL.\nClient must add SSL protocol prefix to TQPORT.\n", r.out)
        << r.err;
}

// ---- in this process: both ends, or one end and a silent or plain peer ----

// Sets tunables for one test and puts their values back after it.
class Tunables {
public:
    // Each old value is saved before the new one is set. An index may be listed once: going from 0
    // with values 1 and then 2 would save 0 and 1, and putting them back in that order would leave
    // 1.
    Tunables(std::initializer_list<std::pair<int, int>> values) {
        for (auto [index, value] : values) {
            saved.emplace_back(index, SettingsTable::Value(index));
            SettingsTable::SetValue(index, value);
        }
    }
    // Runs when the scope is left, also when an ASSERT returns early from the test.
    ~Tunables() {
        for (auto [index, value] : saved)
            SettingsTable::SetValue(index, value);
    }

private:
    // Pairs of index and earlier value, in the order they were set.
    std::vector<std::pair<int, int>> saved;
};

// A listening endpoint of the given kind on 127.0.0.1.
struct Listener {
    // Must stay declared before end: members are initialized in this order, and the constructor
    // already hands &e to MakeForPort.
    Error e;
    std::unique_ptr<NetEndPoint> end;
    std::string address;
    // The prefix, "tcp:" or "ssl:", decides whether the listener speaks TLS, and port 0 lets the
    // system choose a free port. Errors stay in e for the test to check.
    Listener(const std::string& prefix) : end(NetEndPoint::MakeForPort((prefix + "127.0.0.1:0").c_str(), &e)) {
        end->Listen(&e);
        // Stored without a prefix, so that a test can put "ssl:" in front of a plain listener's
        // address.
        address = "127.0.0.1:" + std::to_string(NetTcpEndPoint::ListeningPortOf(end->GetFd()));
    }
};

std::unique_ptr<NetTransport> Connect(const std::string& address, Error* e) {
    // The endpoint goes away when this function returns and the transport lives on, so the
    // transport must not need it afterwards.
    std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(address.c_str(), e));
    // Connects without a handshake; callers run DoHandshake themselves and can tell the two
    // failures apart.
    return std::unique_ptr<NetTransport>(end->Connect(e));
}

TEST_F(Tls, SilentServerEndsTheHandshakeAfterTheClientTimeout) {
    Tunables t({ { TuneSslClientTimeout, 1 } });
    // The system completes TCP connections for a listening socket even if nobody accepts, so
    // Connect succeeds and the wait falls into the handshake.
    Listener plain("tcp:");  // never accepts, never speaks
    ASSERT_FALSE(plain.e.Test()) << Messages(plain.e);
    Error e;
    auto c = Connect("ssl:" + plain.address, &e);
    ASSERT_TRUE(c);
    c->DoHandshake(&e);
    EXPECT_EQ("SSL connect to ssl:" + plain.address + " timed out.", Messages(e));
}

TEST_F(Tls, TlsClientMeetsAPlainServer) {
    ScopedEnv env;
    env.Set("TQSSLDIR", Dir("ssl"));
    Listener plain("tcp:");
    Error serverError;
    // The peek needs a thread of its own, because the client's handshake below blocks until the
    // server side reacts. When the thread ends, its transport is destroyed and the client's
    // handshake can fail.
    std::thread server([&] {
        std::unique_ptr<NetTransport> t(plain.end->Accept(nullptr, &serverError));
        // One peek gives up after a short wait; a slow client (a sanitizer build under load)
        // may not have sent its hello yet, so look again until it has.
        for (int tries = 0; t && tries < 100 && !serverError.Test(); ++tries)
            t->CheckHandshakePeek(&serverError);
    });
    Error e;
    auto c = Connect("ssl:" + plain.address, &e);
    ASSERT_TRUE(c);
    c->DoHandshake(&e);
    // serverError is written by the thread and may be read only after the join.
    server.join();
    EXPECT_TRUE(Has(Messages(serverError), "Failed client SSL connection setup, server not using SSL.")) << Messages(serverError);
    std::string m = Messages(e);
    EXPECT_TRUE(Has(m, "SSL connect to ssl:" + plain.address + " failed")) << m;
}

// Both ends here: a server thread accepts and handshakes while the client connects.
struct Pair {
    std::unique_ptr<NetTransport> client;
    std::unique_ptr<NetTransport> server;
    // Separate errors, ce for the client and se for the server, so the two threads do not write to
    // the same object.
    Error ce, se;
    explicit Pair(Listener& l) {
        // Each handshake waits for messages from the other side, so running both in one thread
        // would block forever.
        std::thread accept([&] {
            server.reset(l.end->Accept(nullptr, &se));
            if (server)
                server->DoHandshake(&se);
        });
        client = Connect("ssl:" + l.address, &ce);
        if (client)
            client->DoHandshake(&ce);
        // After this, server and se are settled and can be used from the test's thread.
        accept.join();
        // Without this the client's Send would be refused, as the "notrust" test shows.
        if (client)
            client->TrustServer();
    }
};

TEST_F(Tls, MaxWaitBoundsASilentPeerAfterTheHandshake) {
    ScopedEnv env;
    env.Set("TQSSLDIR", Dir("ssl"));
    Listener l("ssl:");
    ASSERT_FALSE(l.e.Test()) << Messages(l.e);
    Pair p(l);
    ASSERT_FALSE(p.ce.Test() || p.se.Test()) << Messages(p.ce) << Messages(p.se);
    // The wait is given in milliseconds, while the message below counts seconds: 1000 becomes 1.
    p.client->SetMaxWait(1000);
    char buffer[16];
    Error re;
    // Running out of time is reported as -1 with an error, unlike the 0 of an ended stream.
    EXPECT_EQ(-1, p.client->Receive(buffer, sizeof buffer, &re));
    EXPECT_EQ("TCP receive exceeded maximum configured duration of 1 seconds.", Messages(re));
    // A byte each way still passes on the same connection.
    Error e;
    // Uses a fresh Error, so that the timeout kept in re does not count against these four calls.
    p.client->Send("x", 1, &e);
    EXPECT_EQ(1, p.server->Receive(buffer, 1, &e));
    p.server->Send("y", 1, &e);
    EXPECT_EQ(1, p.client->Receive(buffer, 1, &e));
    EXPECT_EQ('y', buffer[0]);
    EXPECT_FALSE(e.Test()) << Messages(e);
}

// A peer that resets the connection makes the read of its end of stream fail when our side
// closes after a read: the debug line names the TLS transport that was closing.
TEST_F(Tls, AFailedCloseNamesTheTlsTransport) {
    ScopedEnv env;
    env.Set("TQSSLDIR", Dir("ssl"));
    Listener l("ssl:");
    ASSERT_FALSE(l.e.Test()) << Messages(l.e);
    Pair p(l);
    ASSERT_FALSE(p.ce.Test() || p.se.Test()) << Messages(p.ce) << Messages(p.se);
    Error e;
    p.server->Send("y", 1, &e);
    char buffer[1];
    // The client has to have read something before it closes; the failing read of the end of
    // stream depends on it.
    ASSERT_EQ(1, p.client->Receive(buffer, 1, &e)) << Messages(e);
    // Lingering on with a time of 0 makes closing the socket send a reset in place of the normal
    // end of stream.
    linger reset = { 1, 0 };
    ASSERT_EQ(0, setsockopt(p.server->GetFd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
    p.server.reset();
    pollfd reached = { p.client->GetFd(), POLLIN, 0 };
    // Waits up to 30 seconds until the reset is visible on the client's socket. Closing earlier
    // could miss it, and then nothing would be printed.
    ASSERT_EQ(1, poll(&reached, 1, 30000)) << "the reset never arrived";
    testing::internal::CaptureStdout();
    {
        // The inner scope limits the debug setting to the Close, so no other step adds to the
        // captured text.
        Tunables debug({ { DebugSsl, 1 } });
        p.client->Close();
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Has(printed, "<- NetSslTransport::Close: read of FIN packet failed (ignored): ")) << printed;
    // The message must carry the name of the TLS class, not that of the plain TCP transport.
    EXPECT_FALSE(Has(printed, "NetTcpTransport")) << printed;
}

// A Python TLS client that sends a line, then ends with or without its close notification.
TEST_F(Tls, CloseNotifyEndsTheStreamAndAKilledPeerToo) {
    ScopedEnv env;
    env.Set("TQSSLDIR", Dir("ssl"));
    Listener l("ssl:");
    ASSERT_FALSE(l.e.Test()) << Messages(l.e);
    // unwrap sends a close notification and waits for ours; os._exit ends the process at once, so
    // the system closes the socket and no notification is sent. One listener serves both rounds.
    for (const char* ending : { "t.unwrap()", "os._exit(0)" }) {
        SCOPED_TRACE(ending);
        std::string script =
            "import os, socket, ssl, sys\n"
            "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
            "t = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))\n"
            "t.sendall(b'line\\n')\n" +
            std::string(ending) + "\n";
        std::string port = l.address.substr(l.address.rfind(':') + 1);
        // Python runs beside this thread, since its connection needs our Accept and handshake to
        // get any further.
        std::thread peer([&] { RunProgram({ "python3", "-c", script, port }); });
        Error e;
        std::unique_ptr<NetTransport> t(l.end->Accept(nullptr, &e));
        ASSERT_TRUE(t);
        t->DoHandshake(&e);
        char buffer[64];
        std::string got;
        int n;
        while ((n = t->Receive(buffer, sizeof buffer, &e)) > 0)
            got.append(buffer, size_t(n));
        // Our close answers a close notification with ours, which the
        // peer's unwrap waits for.
        t.reset();
        peer.join();
        EXPECT_EQ("line\n", got);
        // Both endings count as a normal end of stream: Receive gives 0 and, as the next check
        // shows, leaves no error.
        EXPECT_EQ(0, n);
        EXPECT_FALSE(e.Test()) << Messages(e);
    }
}

}  // namespace
