// Framed RPC messages over TLS between our own client and server: the
// server echoes every message, plain and compressed, while both ends send
// megabytes at once; the client speaks only after judging the server's key
// against openssl's fingerprint of the certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/scopedenv.h"
#include "common/values.h"
#include "net/endpoint.h"
#include "net/tcp.h"
#include "rpc/rpcbuffer.h"
#include "rpc/rpctransport.h"
#include "support/error.h"

namespace {

// Computes the SHA-1 of the certificate's public key in DER form, not of the whole certificate.
// The digest is 20 bytes, printed as 40 hex digits with 19 colons, hence the 59 characters in the
// pattern. They are raised to upper case to match the form GetPeerFingerprint gives.
std::string OpensslFingerprint(const std::string& cert) {
    RunResult r = RunShell("openssl x509 -in " + ShellQuote(cert) +
                           " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -c");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("([0-9a-f:]{59})"))) << r.out;
    std::string f = m[1];
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return f;
}

// Explicit lengths keep zero bytes inside a value. Send may leave the frame queued, so callers
// flush when the other side has to see it.
void SendVars(RpcTransport& t, const std::vector<std::pair<std::string, std::string>>& vars, Error* re, Error* se) {
    RpcSendBuffer b;
    for (const auto& v : vars)
        b.SetVar(StrPtr(v.first.data(), int(v.first.size())), StrPtr(v.second.data(), int(v.second.size())));
    t.Send(b, re, se);
}

TEST(RpcOverTls, EchoedMessagesArriveWholePlainAndCompressed) {
    TempDir top("tqrpctls");
    std::string dir = top / "ssl";
    RunResult made = RunShell("mkdir -m 700 " + ShellQuote(dir) + " && cd " + ShellQuote(dir) +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -keyout privatekey.txt"
                              " -out certificate.txt -subj /CN=localhost -days 30 2>/dev/null && chmod 600 *");
    ASSERT_EQ(0, made.status) << made.err;
    ScopedEnv env;
    env.Set("TQSSLDIR", dir);
    // This value comes from the file on disk through the openssl tool, so it does not depend on
    // the TLS code under test.
    const std::string expected = OpensslFingerprint(dir + "/certificate.txt");

    for (bool compress : { false, true }) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        Error le;
        std::unique_ptr<NetEndPoint> listen(NetEndPoint::MakeForPort("ssl:127.0.0.1:0", &le));
        listen->Listen(&le);
        ASSERT_FALSE(le.Test()) << Messages(le);
        // Port 0 lets the system choose a free port, so the address can be built only after
        // Listen, by asking the socket.
        std::string address = "ssl:127.0.0.1:" + std::to_string(NetTcpEndPoint::ListeningPortOf(listen->GetFd()));
        // Sizes around the record and buffer limits, and one of several megabytes.
        const std::vector<int> sizes = { 1, 293, 16383, 16384, 16385, 65536, 300000, 3 << 20 };
        std::vector<std::string> payloads;
        // Byte j of payload i is (j * 131 + i * 7) % 251; for i = 1 and j = 2 that is 269 % 251 =
        // 18. As 251 is prime, the pattern does not repeat at power-of-two distances, so a lost or
        // shifted 16384-byte block changes the content.
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string p(size_t(sizes[i]), '\0');
            for (size_t j = 0; j < p.size(); ++j)
                p[j] = char((j * 131 + i * 7) % 251);
            payloads.push_back(p);
        }

        // Starts false, so a server thread that returns early because Accept failed also fails the
        // final check.
        std::atomic<bool> serverOk{ false };
        std::thread server([&] {
            Error e;
            std::unique_ptr<NetTransport> a(listen->Accept(nullptr, &e));
            if (!a)
                return;
            RpcTransport t(a.release());
            Error re, se;
            // Both ends switch both directions before their first message; a compressed stream
            // read as plain, or the reverse, could not be parsed.
            if (compress) {
                t.SendCompression(&se);
                t.RecvCompression(&re);
            }
            size_t echoed = 0;
            for (;;) {
                RpcRecvBuffer in;
                // Any result but 1 ends the loop; normally that is the end of the stream after the
                // client closes.
                if (t.Receive(in, &re, &se) != 1)
                    break;
                in.Parse(&re);
                StrPtr* data = in.Lookup(StrPtr("data"));
                if (!data)
                    break;
                SendVars(t, { { "data", std::string(data->Text(), size_t(data->Length())) }, { "func", "echo" } },
                         &re, &se);
                // Pushes the echo out before the loop goes back to waiting for input; the client
                // may be waiting for this very message.
                t.Flush(&re, &se);
                ++echoed;
            }
            // Judged before Close, so errors from closing do not count.
            serverOk = echoed == payloads.size() && !se.Test();
            t.Close();
        });

        Error e;
        std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(address.c_str(), &e));
        std::unique_ptr<NetTransport> c(end->Connect(&e));
        ASSERT_TRUE(c) << Messages(e);
        // The handshake is run explicitly because the peer's key has to be known before the
        // fingerprint can be compared, and that comparison comes before the first message.
        c->DoHandshake(&e);
        ASSERT_FALSE(e.Test()) << Messages(e);
        StrBuf fingerprint;
        c->GetPeerFingerprint(fingerprint);
        EXPECT_EQ(expected, fingerprint.Text());
        RpcTransport t(c.release());
        // Must follow the fingerprint comparison and precede the first Send.
        t.TrustServer();
        Error re, se;
        if (compress) {
            t.SendCompression(&se);
            t.RecvCompression(&re);
        }
        // Everything is sent before anything is read back: both directions
        // carry megabytes at the same time.
        for (const std::string& p : payloads)
            SendVars(t, { { "data", p }, { "func", "echo" } }, &re, &se);
        // About 3.5 MB go out while the echoes already come back. Sending has to take in arriving
        // data, or both ends would block on full socket buffers.
        t.Flush(&re, &se);
        for (size_t i = 0; i < payloads.size(); ++i) {
            SCOPED_TRACE(sizes[i]);
            RpcRecvBuffer in;
            ASSERT_EQ(1, t.Receive(in, &re, &se)) << Messages(re) << Messages(se);
            in.Parse(&re);
            StrPtr* data = in.Lookup(StrPtr("data"));
            ASSERT_TRUE(data);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
            // data.
            EXPECT_TRUE(std::string(data->Text(), size_t(data->Length())) == payloads[i]);
        }
        // Close comes before join: the server sits in Receive until the stream ends, so joining
        // first would wait forever. Only after the join is serverOk final.
        t.Close();
        server.join();
        EXPECT_TRUE(serverOk);
        EXPECT_FALSE(re.Test() || se.Test()) << Messages(re) << Messages(se);
    }
}

}  // namespace
