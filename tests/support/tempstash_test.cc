// TempStash against the file system as ls, stat and the test's own hands see it: what is kept
// comes back byte for byte, holds no descriptor while it waits, and is read back only while its
// file is the one written; whatever was put in its place stays untouched.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/filefixture.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"
#include "support/strbuf.h"
#include "support/tempstash.h"

namespace {

std::string Text(const StrBuf& b) { return std::string(b.Text(), size_t(b.Length())); }

StrBuf Buf(const std::string& s)
{
    StrBuf b;
    b.Set(s.data(), int(s.size()));
    return b;
}

std::vector<std::string> ListDir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (const dirent* entry = d ? readdir(d) : nullptr)
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, ".."))
            names.push_back(entry->d_name);
    if (d)
        closedir(d);
    return names;
}

// Less the one that lists them.
int OpenDescriptors() { return int(ListDir("/proc/self/fd").size()) - 1; }

class TempStashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.Set("TEMP", tmp.Path());
        env.Set("TMP", std::nullopt);
    }

    // The files in the temporary directory.
    std::vector<std::string> Files() { return ListDir(tmp.Path()); }

    TempDir tmp{ "tqtstash" };
    ScopedEnv env;
};

TEST_F(TempStashTest, WhatIsKeptComesBackOnceAndLeavesNothing)
{
    const std::string binary("a\0b\xff\n", 5), large(300000, 'x');
    {
        TempStash stash;
        Error e;
        ASSERT_TRUE(stash.Put(StrPtr("a"), Buf(binary), &e)) << ErrorText(e);
        ASSERT_TRUE(stash.Put(StrPtr("empty"), Buf(""), &e)) << ErrorText(e);
        ASSERT_TRUE(stash.Put(StrPtr("large"), Buf("first"), &e)) << ErrorText(e);
        // A second Put under a key replaces the first, file and all.
        ASSERT_TRUE(stash.Put(StrPtr("large"), Buf(large), &e)) << ErrorText(e);
        EXPECT_EQ(stash.Count(), 3);
        ASSERT_EQ(Files().size(), 3u);
        for (const std::string& name : Files()) {
            struct stat sb;
            ASSERT_EQ(lstat((tmp / name).c_str(), &sb), 0);
            EXPECT_TRUE(S_ISREG(sb.st_mode)) << name;
            EXPECT_EQ(sb.st_mode & 0777, 0600u) << name;
            EXPECT_EQ(name.rfind("tmp.", 0), 0u) << name;
        }
        StrBuf out;
        EXPECT_EQ(stash.Take(StrPtr("a"), &out, &e), 1);
        EXPECT_EQ(Text(out), binary);
        EXPECT_EQ(stash.Take(StrPtr("large"), &out, &e), 1);
        EXPECT_EQ(Text(out), large);
        EXPECT_EQ(stash.Take(StrPtr("a"), &out, &e), 0);
        EXPECT_EQ(stash.Take(StrPtr("never"), &out, &e), 0);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(Files().size(), 1u);
        EXPECT_EQ(stash.Take(StrPtr("empty"), &out, &e), 1);
        EXPECT_EQ(Text(out), "");
        EXPECT_EQ(Files().size(), 0u);
        ASSERT_TRUE(stash.Put(StrPtr("dropped"), Buf("dropped"), &e)) << ErrorText(e);
        stash.Drop(StrPtr("dropped"));
        EXPECT_EQ(Files().size(), 0u);
        ASSERT_TRUE(stash.Put(StrPtr("left"), Buf("left behind"), &e)) << ErrorText(e);
    }
    // The stash's end removes what was never taken.
    EXPECT_EQ(Files().size(), 0u);
}

// Far more keys than a process may have descriptors: the stash holds one, its directory.
TEST_F(TempStashTest, ThousandsOfKeysHoldOneDescriptor)
{
    int before = OpenDescriptors();
    TempStash stash;
    Error e;
    for (int i = 0; i < 1500; ++i) {
        std::string key = "k" + std::to_string(i);
        ASSERT_TRUE(stash.Put(StrPtr(key.c_str()), Buf("content " + key), &e)) << i << ": " << ErrorText(e);
    }
    EXPECT_LE(OpenDescriptors(), before + 1);
    EXPECT_EQ(Files().size(), 1500u);
    for (int i = 0; i < 1500; ++i) {
        std::string key = "k" + std::to_string(i);
        StrBuf out;
        ASSERT_EQ(stash.Take(StrPtr(key.c_str()), &out, &e), 1) << i << ": " << ErrorText(e);
        ASSERT_EQ(Text(out), "content " + key);
    }
    EXPECT_EQ(stash.Count(), 0);
    EXPECT_EQ(Files().size(), 0u);
}

struct SwapCase {
    const char* name;
    // Acts on the file of the kept bytes (its path); what it leaves there is the other's.
    std::function<void(const std::string& file, const std::string& dir)> act;
    bool leftThere;  // something stays at the name, and must
};

// A kept file that is not the one written when it is taken back (replaced, a link, a pipe, grown
// or gone) gives nothing back: the taker learns it, and what stands at the name stays.
TEST_F(TempStashTest, AFileThatIsNoLongerTheOneWrittenIsNotReadBack)
{
    TempDir outside("tqtstashout");
    WriteFile(outside / "secret", "the same length!");
    std::vector<SwapCase> cases = {
        { "replaced by another file",
          [](const std::string& f, const std::string& d) {
              WriteFile(d + "/other", "the same length!");
              rename((d + "/other").c_str(), f.c_str());
          },
          true },
        { "a link to a file of the same length",
          [&](const std::string& f, const std::string&) {
              unlink(f.c_str());
              ASSERT_EQ(symlink((outside / "secret").c_str(), f.c_str()), 0);
          },
          true },
        { "a pipe that nobody writes",
          [](const std::string& f, const std::string&) {
              unlink(f.c_str());
              ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
          },
          true },
        { "grown in place", [](const std::string& f, const std::string&) { RunShell("printf more >> " + f); },
          true },
        { "removed", [](const std::string& f, const std::string&) { unlink(f.c_str()); }, false },
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunShell("rm -f " + ShellQuote(tmp.Path()) + "/*");
        TempStash stash;
        Error e;
        ASSERT_TRUE(stash.Put(StrPtr("key"), Buf("the kept bytes.."), &e)) << ErrorText(e);
        ASSERT_EQ(Files().size(), 1u);
        std::string file = tmp / Files()[0];
        c.act(file, tmp.Path());
        StrBuf out;
        EXPECT_EQ(stash.Take(StrPtr("key"), &out, &e), -1);
        EXPECT_EQ(Text(out), "");
        struct stat sb;
        EXPECT_EQ(lstat(file.c_str(), &sb) == 0, c.leftThere);
        EXPECT_EQ(stash.Take(StrPtr("key"), &out, &e), 0);
    }
    EXPECT_EQ(ReadFile(outside / "secret"), "the same length!");
}

// An interrupt removes what waits, as the end of the stash would.
TEST_F(TempStashTest, AnInterruptRemovesWhatWaits)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        signal(SIGINT, SIG_DFL);
        execl(TQ_TEST_HELPER_DIR "/tempstash_prog", "tempstash_prog", (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char said[16] = {};
    ssize_t n = read(fds[0], said, sizeof said - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(said, "ready\n");
    EXPECT_EQ(Files().size(), 2u);
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_EQ(Files().size(), 0u);
}

} // namespace
