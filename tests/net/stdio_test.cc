// The stdio endpoint and transport on their own: the child's descriptors as
// /proc shows them, bytes through a cat loop, the keep-alive poll, and the
// serving side's descriptors after Listen.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

#include "common/values.h"
#include "net/endpoint.h"
#include "net/stdio.h"
#include "support/commandrunner.h"

namespace {

// Plays both ends of a stdio connection: Connect starts cat as a child and talks to it, while a
// forked process takes the served side through Listen and Accept. The tables pair an address
// beginning rsh: with one beginning jsh:, because the first carries both directions on one socket
// and the second uses a descriptor for each direction. Start returns the endpoint and transport
// together. The transport has to be closed before the endpoint is freed, since freeing the
// endpoint waits for cat, and cat exits when its input ends.
std::string Link(const std::string& path) {
    char buf[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned count. A failure
    // gives an empty string, which fails the prefix checks below.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, size_t(n));
}

class Stopper : public KeepAlive {
public:
    int IsAlive() override { return 0; }
};

struct Child {
    std::unique_ptr<NetEndPoint> end;
    // Declared after end, so it is destroyed first even when a failed ASSERT leaves the loop
    // early.
    std::unique_ptr<NetTransport> t;
    // Both casts are unchecked and hold because Start is given stdio addresses here.
    NetStdioTransport* io() { return static_cast<NetStdioTransport*>(t.get()); }
    int Pid() { return static_cast<NetStdioEndPoint*>(end.get())->Runner()->Pid(); }
};

Child Start(const char* address) {
    Child c;
    Error e;
    c.end.reset(NetEndPoint::MakeForPort(address, &e));
    c.t.reset(c.end->Connect(&e));
    // ASSERT needs a void function, so a failure is only recorded here and the caller stops on a
    // null t.
    EXPECT_FALSE(e.Test()) << Messages(e);
    return c;
}

TEST(NetStdio, ChildDescriptorsAndALoop) {
    struct Row {
        const char* address;
        const char* kind;
        bool sameInOut;
    } rows[] = {
        {"rsh:cat", "socket:[", true},
        {"jsh:cat", "pipe:[", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        Child c = Start(r.address);
        ASSERT_TRUE(c.t);
        // The kernel names these links by kind and inode, as in "socket:[123]", so equal links
        // mean the same socket or pipe.
        std::string fd = "/proc/" + std::to_string(c.Pid()) + "/fd/";
        std::string in = Link(fd + "0"), out = Link(fd + "1");
        EXPECT_EQ(in.rfind(r.kind, 0), 0u) << in;
        EXPECT_EQ(out.rfind(r.kind, 0), 0u) << out;
        EXPECT_EQ(r.sameInOut, in == out);
        // Standard error is left alone: the child shares ours.
        EXPECT_EQ(Link(fd + "2"), Link("/proc/self/fd/2"));
        EXPECT_EQ(c.t->GetSendBuffering(), 2048);
        EXPECT_EQ(c.t->GetRecvBuffering(), 2048);
        EXPECT_EQ(c.t->IsNetwork(), 0);
        EXPECT_EQ(c.t->IsAccepted(), 0);
        EXPECT_EQ(c.end->UsesStdio(), 1);
        EXPECT_EQ(c.end->GetFd(), -1);
        EXPECT_STREQ(c.end->GetAddress(0)->Text(), "unknown");
        EXPECT_EQ(c.end->GetHost()->Length(), 0);

        Error e;
        c.t->Send("through the child", 17, &e);
        ASSERT_FALSE(e.Test());
        std::string got;
        char buf[64];
        // A stream may return the 17 bytes in pieces; end of input or an error stops the loop
        // through the ASSERT.
        while (got.size() < 17) {
            int n = c.t->Receive(buf, sizeof buf, &e);
            ASSERT_GT(n, 0) << Messages(e);
            got.append(buf, size_t(n));
        }
        EXPECT_EQ(got, "through the child");
        EXPECT_EQ(c.t->IsAlive(), 1);

        // The keep-alive is asked even with input waiting, and its no wins.
        c.t->Send("x", 1, &e);
        Stopper stop;
        c.t->SetKeepAlive(&stop);
        // A refusal returns 0, like end of stream, so the Error is what tells them apart.
        int n = c.t->Receive(buf, sizeof buf, &e);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(Messages(e), "TCP receive interrupted by client.");
        c.t->SetKeepAlive(nullptr);
        Error drain;
        // The refused Receive consumed nothing, so the echoed x can still be read.
        EXPECT_EQ(c.t->Receive(buf, 1, &drain), 1);

        c.t->Close();
        EXPECT_EQ(c.io()->ReadFd(), -1);
        EXPECT_EQ(c.io()->WriteFd(), -1);
        c.t.reset();
        c.end.reset();  // waits for cat, which saw its input end
    }
}

// What a server started with "rsh:" sees: Listen points standard output at
// standard error, and the connection is descriptor 0 both ways.
TEST(NetStdio, ServingSideDescriptors) {
    for (const char* address : {"rsh:x", "jsh:x"}) {
        SCOPED_TRACE(address);
        bool rsh = address[0] == 'r';
        pid_t pid = fork();
        // The child leaves through _exit with a code per failed step, so it never returns into the
        // test runner.
        if (pid == 0) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || dup2(sv[0], 0) < 0 || dup2(sv[0], 1) < 0) _exit(10);
            Error e;
            std::unique_ptr<NetEndPoint> end(NetEndPoint::MakeForPort(address, &e));
            end->Listen(&e);
            struct stat o, er;
            fstat(1, &o);
            fstat(2, &er);
            bool same = o.st_ino == er.st_ino && o.st_dev == er.st_dev;
            if (same != rsh) _exit(11);
            if (!end->IsListening()) _exit(12);
            std::unique_ptr<NetTransport> t(end->Accept(nullptr, &e));
            auto* io = static_cast<NetStdioTransport*>(t.get());
            // Descriptors 0 and 1 both lead to sv[0], so the bytes reach sv[1] whichever one is
            // written.
            if (!t->IsAccepted() || io->ReadFd() != 0 || io->WriteFd() != (rsh ? 0 : 1)) _exit(13);
            t->Send("ok", 2, &e);
            if (e.Test()) _exit(14);
            char b[2];
            _exit(read(sv[1], b, 2) == 2 ? 0 : 15);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
