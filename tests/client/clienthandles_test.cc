// The handle objects of the transfer handlers and their trees: list growth, the delta-transfer
// summary (64-bit figures included), the temporary files of a command and a received file that
// never closed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "client/clienthandles.h"
#include "client/clienttrees.h"
#include "common/filefixture.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"
#include "support/filesys.h"

namespace {

// Checks the objects that hold per-path data for a command on the client. The first tests fill the
// trees and the statistics directly and compare lookups, counts and text. The later ones reach the
// temporary files through the handle table of a Client and watch the directory named by TEMP, so
// that the life of an entry shows as a file appearing and vanishing. TEMP is set there before the
// Client is built.
TEST(StrIntsTree, ListsGrowByHalf)
{
    StrIntsTree tree;
    Error e;
    // A full list grows by half its capacity: the fifth number takes it from 4 to 6, the seventh
    // from 6 to 9. The numbers are multiples of 2^33, so one squeezed into 32 bits would come back
    // as 0.
    const int64_t capacities[] = { 4, 4, 4, 4, 6, 6, 9, 9, 9 };
    for (int i = 0; i < 9; ++i) {
        StrInts* list = tree.Add(StrPtr("path"), int64_t(i) << 33, &e);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, i + 1);
        EXPECT_EQ(list->capacity, capacities[i]) << "after number " << i + 1;
    }
    StrInts* list = tree.Get(StrPtr("path"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->numbers[8], int64_t(8) << 33);
    EXPECT_EQ(tree.Count(), 1);
    EXPECT_EQ(tree.Get(StrPtr("Path")), nullptr);
}

TEST(StrIntTree, PathToIndex)
{
    StrIntTree tree;
    Error e;
    EXPECT_TRUE(tree.Put(StrPtr("b"), 2, &e));
    EXPECT_TRUE(tree.Put(StrPtr("a"), 1, &e));
    // A second Put under the same path replaces the number and leaves the count at 2. A missing
    // path gives -1, so a stored -1 could not be told from an absent one.
    EXPECT_TRUE(tree.Put(StrPtr("a"), 7, &e));
    EXPECT_EQ(tree.Get(StrPtr("a")), 7);
    EXPECT_EQ(tree.Get(StrPtr("b")), 2);
    EXPECT_EQ(tree.Get(StrPtr("c")), -1);
    EXPECT_EQ(tree.Count(), 2);
}

TEST(CDCStats, Summary)
{
    // The line compares the files' bytes with what was sent instead, maps plus chunks: 1000 - (100
    // + 300) is 600 fewer, 1000 - (100 + 1000) is 100 more. The last row's difference does not fit
    // in 32 bits.
    struct Row {
        int64_t files, maps, chunks;
        const char* line;
    } rows[] = {
        { 1000, 100, 300, "600 fewer bytes transferred" },
        { 1000, 100, 1000, "100 more bytes transferred" },
        { 6000000000, 1000, 1000000000, "4999999000 fewer bytes transferred" },
    };
    for (const Row& r : rows) {
        CDCStats s;
        s.filesCount = 3;
        s.filesBytes = r.files;
        s.mapsCount = 2;
        s.mapsBytes = r.maps;
        s.chunksCount = 1;
        s.chunksBytes = r.chunks;
        s.millis = 2340;
        StrBuf text;
        s.Summary(text);
        std::string want = "Delta Transfer stats:\nfiles/chunkmaps/chunks count+bytes:\n3+" + std::to_string(r.files) +
                           " 2+" + std::to_string(r.maps) + " 1+" + std::to_string(r.chunks) + "\n" + r.line +
                           "\nProcessing time: 2.34s\n";
        EXPECT_EQ(std::string(text.Text()), want);
    }
}

bool Exists(const std::string& path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// The names in a directory.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> out;
    // ls sorts its output, so two listings of an unchanged directory compare equal.
    std::string lines = RunShell("ls -A " + ShellQuote(dir)).out;
    for (size_t at = 0, nl; (nl = lines.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(lines.substr(at, nl - at));
    return out;
}

TEST(ClientHandles, TemporaryFilesAndUnclosedFilesDisappear)
{
    TempDir dir("tqthandles");
    std::string tmp = dir / "tmp";
    mkdir(tmp.c_str(), 0700);
    ScopedEnv env;
    env.Set("TEMP", tmp);
    Client client;
    Error e;
    std::string partial = dir / "partial";
    {
        ClientTempFiles* temps = ClientTempFiles::Get(&client, &e, 1);
        ASSERT_NE(temps, nullptr);
        EXPECT_EQ(ClientTempFiles::Get(&client, &e, 0), temps);
        EXPECT_TRUE(temps->files.Put(StrPtr("a"), StrPtr("kept"), &e)) << ErrorText(e);
        // Taken while only the entry for "a" exists. Comparing with it after the Take shows that
        // the file of "b" went and the file of "a" stayed.
        std::vector<std::string> kept = Names(tmp);
        EXPECT_TRUE(temps->files.Put(StrPtr("b"), StrPtr("taken"), &e)) << ErrorText(e);
        EXPECT_EQ(Names(tmp).size(), 2u);
        StrBuf out;
        EXPECT_EQ(temps->files.Take(StrPtr("b"), &out, &e), 1);
        EXPECT_STREQ(out.Text(), "taken");
        EXPECT_EQ(temps->files.Take(StrPtr("b"), &out, &e), 0);
        EXPECT_EQ(Names(tmp), kept);

        auto* cf = new ClientFile;
        cf->file = FileSys::Create(FileTypeBinary);
        cf->file->Set(StrPtr(partial.c_str()));
        cf->file->DeleteOnClose();
        cf->file->Open(FileOpenWrite, &e);
        cf->file->Write("half", 4, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_TRUE(Exists(partial));
        // The failure is marked before the handle is installed and deleted; AnyError must still
        // report it once the object itself is gone.
        cf->failed = 1;
        client.Handles().Install(StrPtr("h"), cf, &e);
        delete cf;
        EXPECT_FALSE(Exists(partial));
        EXPECT_EQ(client.Handles().AnyError(StrPtr("h")), 1);
        // The table deletes the temporary files' holder when it is replaced.
        client.Handles().Install(StrPtr("clientTempFiles"), new ClientTempFiles, &e);
    }
    // The entry for "a" was never taken, so its file can only have gone with the holder.
    EXPECT_EQ(Names(tmp).size(), 0u);
}

// One command keeps a map for every file it rebuilds: hundreds of them, each found again under
// its own path.
TEST(ClientHandles, TemporaryFilesOfManyPaths)
{
    TempDir dir("tqthandles");
    ScopedEnv env;
    env.Set("TEMP", dir.Path());
    Client client;
    Error e;
    ClientTempFiles* temps = ClientTempFiles::Get(&client, &e, 1);
    ASSERT_NE(temps, nullptr);
    for (int i = 0; i < 600; ++i) {
        std::string path = "f" + std::to_string(i);
        ASSERT_TRUE(temps->files.Put(StrPtr(path.c_str()), StrPtr(("map of " + path).c_str()), &e)) << i;
    }
    EXPECT_FALSE(e.Test());
    // Taking in the reverse of the order of insertion shows that an entry is found by its path and
    // not by its position.
    for (int i = 599; i >= 0; --i) {
        std::string path = "f" + std::to_string(i);
        StrBuf out;
        EXPECT_EQ(temps->files.Take(StrPtr(path.c_str()), &out, &e), 1) << i;
        EXPECT_EQ(std::string(out.Text()), "map of " + path) << i;
    }
}

} // namespace
