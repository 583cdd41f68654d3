// The service helpers around TLS credential files: the fingerprint printed by
// the credentials command beside openssl's, and file stamps moved with
// touch -d driving the change test.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/process.h"
#include "common/scopedenv.h"
#include "common/values.h"
#include "net/sslcredentials.h"
#include "support/error.h"

namespace {

std::string Sh(const std::string& command) {
    RunResult r = RunShell(command, RunOptions());
    EXPECT_EQ(0, r.status) << command << "\n" << r.err;
    return r.out;
}

TEST(NetSslService, CredentialsCommandAndFileChanges) {
    TempDir top{"tqsslsvc"};
    std::string dir = top / "ssl";
    Sh("mkdir -m 0700 " + ShellQuote(dir));
    ScopedEnv env;
    env.Set("TQSSLDIR", dir);

    // Nothing there yet: nothing changed, and no stamps.
    EXPECT_EQ(NetSslCredentials::CredentialFilesChanged(), 0);
    int64_t key = -1, cert = -1;
    NetSslCredentials::GetCredentialFileTimes(&key, &cert);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(cert, 0);

    {
        NetSslCredentials c;
        Error e;
        c.RunCredentialsCommand(1, &e);
        ASSERT_FALSE(e.Test()) << Messages(e);
    }
    testing::internal::CaptureStdout();
    {
        NetSslCredentials c;
        Error e;
        c.RunCredentialsCommand(2, &e);
        EXPECT_FALSE(e.Test()) << Messages(e);
    }
    std::string printed = testing::internal::GetCapturedStdout();
    std::string ours = Sh("openssl x509 -in " + ShellQuote(dir + "/certificate.txt") +
                          " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -c");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ours, m, std::regex("([0-9a-f:]{59})\\s*$"))) << ours;
    std::string expected = m[1];
    for (char& ch : expected) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(printed, "Fingerprint: " + expected + "\n");

    // Stamps set by touch, read back in key-then-certificate order.
    Sh("touch -d @1700000000 " + ShellQuote(dir + "/privatekey.txt"));
    Sh("touch -d @1700000100 " + ShellQuote(dir + "/certificate.txt"));
    NetSslCredentials::GetCredentialFileTimes(&key, &cert);
    EXPECT_EQ(key, 1700000000);
    EXPECT_EQ(cert, 1700000100);

    struct Step {
        const char* touch;  // "" touches nothing
        int changed;
    } steps[] = {
        {"", 1},  // the first look at existing files
        {"", 0},
        {"@1600000000 privatekey.txt", 0},  // older than what was seen
        {"@1800000000 certificate.txt", 1},
        {"", 0},
        {"@1800000001 privatekey.txt", 1},
    };
    for (const Step& s : steps) {
        std::string t = s.touch;
        if (!t.empty()) {
            size_t blank = t.find(' ');
            Sh("touch -d " + t.substr(0, blank) + " " + ShellQuote(dir + "/" + t.substr(blank + 1)));
        }
        EXPECT_EQ(NetSslCredentials::CredentialFilesChanged(), s.changed) << s.touch;
    }
}

}  // namespace
