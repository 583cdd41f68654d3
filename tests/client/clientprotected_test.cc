// Where the protected files really are, read against a small tree with links, and how an entry
// held as an open directory and a name is judged against them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/clientprotected.h"
#include "common/process.h"

namespace {

class ClientProtectedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        real = RunShell("cd " + ShellQuote(dir.Path()) + " && pwd -P").out;
        real.pop_back();
        for (const char* d : { "/ws", "/ws/conf", "/ws/deep", "/ws/deep/er" })
            mkdir((dir.Path() + d).c_str(), 0755);
        WriteFile(dir / "ws/conf/trust", "trust", 0600);
        symlink("ws", (dir / "alias").c_str());
        symlink("deep/er", (dir / "ws/down").c_str());
        symlink("conf/trust", (dir / "ws/trustlink").c_str());
        symlink((real + "/ws").c_str(), (dir / "absolute").c_str());
    }

    int Open(const std::string& below) { return open((dir / below).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

    TempDir dir{ "tqtprot" };
    std::string real;  // the real path of dir
};

// A name resolves as the kernel would read it: ".." after a link climbs from where the link
// leads, and only below a missing directory is the text all there is.
TEST_F(ClientProtectedTest, PlacesAreWhereNamesLead)
{
    struct Row {
        const char* name;
        std::string setting;
        bool followLast;
        std::string place;  // below the real path of dir
    };
    std::vector<Row> rows = {
        { "as it is", dir / "ws/conf/trust", false, "/ws/conf/trust" },
        { "doubled slashes", dir.Path() + "//ws//conf//trust", false, "/ws/conf/trust" },
        { "dot-dot", dir / "ws/conf/../conf/./trust", false, "/ws/conf/trust" },
        { "through a link above", dir / "alias/conf/trust", false, "/ws/conf/trust" },
        { "dot-dot after a link", dir / "ws/down/../conf/trust", false, "/ws/deep/conf/trust" },
        { "dot-dot below a missing directory", dir / "ws/missing/../conf/trust", false, "/ws/conf/trust" },
        { "missing directories kept as written", dir / "ws/new/dir/trust", false, "/ws/new/dir/trust" },
        { "a link itself", dir / "ws/trustlink", false, "/ws/trustlink" },
        { "a link followed", dir / "ws/trustlink", true, "/ws/conf/trust" },
        { "through an absolute link", dir / "absolute/conf/trust", false, "/ws/conf/trust" },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ClientProtected::Place(r.setting, r.followLast), real + r.place);
    }
}

// An entry is judged by the directory it is in, whatever its path: the file itself, a directory
// or link on the way to it, or a name where a missing directory on the way would go; a directory
// on the way made after the places were resolved is known by where it is. What cannot be read
// is judged protected.
TEST_F(ClientProtectedTest, EntriesAreJudgedWhereTheyAre)
{
    ClientProtected places({ dir / "alias/conf/trust", dir / "ws/gone/key", dir / "ws/trustlink" });
    struct Row {
        const char* name;
        std::string dir, entry;
        ClientProtected::Verdict verdict;
    };
    std::vector<Row> rows = {
        { "the file", "ws/conf", "trust", ClientProtected::Is },
        { "another file beside it", "ws/conf", "notes", ClientProtected::Free },
        { "its directory", "ws", "conf", ClientProtected::Above },
        { "the link a setting names", "ws", "trustlink", ClientProtected::Is },
        { "the link the setting went through", ".", "alias", ClientProtected::Above },
        { "a missing directory on the way", "ws", "gone", ClientProtected::Above },
        { "elsewhere", "ws/deep", "trust", ClientProtected::Free },
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int fd = Open(r.dir);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(places.Judge(fd, StrPtr(r.entry.c_str())), r.verdict);
        close(fd);
    }
    ASSERT_EQ(mkdir((dir / "ws/gone").c_str(), 0755), 0);
    int made = Open("ws/gone");
    EXPECT_EQ(places.Judge(made, StrPtr("key")), ClientProtected::Is);
    close(made);
    EXPECT_EQ(places.Judge(-1, StrPtr("anything")), ClientProtected::Is);
}

struct JudgeRow {
    const char* name;
    std::string dir, entry;  // below dir
    ClientProtected::Verdict verdict;
};

void ExpectJudged(const ClientProtected& places, const TempDir& dir, const std::vector<JudgeRow>& rows)
{
    for (const JudgeRow& r : rows) {
        SCOPED_TRACE(r.name);
        int fd = open((dir / r.dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(places.Judge(fd, StrPtr(r.entry.c_str())), r.verdict);
        close(fd);
    }
}

// Every entry a name passes through stands on its way, also one it leaves again: a directory
// before "..", a missing one there, one before a link whose target is absolute. A server that
// put a link in its place would lead the user's name to a file of its own.
TEST_F(ClientProtectedTest, EveryEntryANamePassesIsOnItsWay)
{
    mkdir((dir / "ws/sub").c_str(), 0755);
    symlink((real + "/ws/conf").c_str(), (dir / "ws/deep/toconf").c_str());
    ClientProtected places({ dir / "ws/sub/../conf/trust", dir / "ws/gone/../conf/tickets", dir / "ws/deep/toconf/key" });
    ExpectJudged(places, dir,
                 { { "the file", "ws/conf", "trust", ClientProtected::Is },
                   { "a directory the name leaves by dot-dot", "ws", "sub", ClientProtected::Above },
                   { "a missing directory the name leaves by dot-dot", "ws", "gone", ClientProtected::Above },
                   { "a directory before a link whose target is absolute", "ws", "deep", ClientProtected::Above },
                   { "that link", "ws/deep", "toconf", ClientProtected::Above },
                   { "the place it leads to", "ws/conf", "key", ClientProtected::Is },
                   { "beside the directory left", "ws", "other", ClientProtected::Free },
                   { "beside the link", "ws/deep", "er", ClientProtected::Free } });
    // Made since, the missing directory is still on the way, by its directory's identity.
    ASSERT_EQ(mkdir((dir / "ws/gone").c_str(), 0755), 0);
    ExpectJudged(places, dir, { { "the directory made", "ws", "gone", ClientProtected::Above } });
}

// A protected file is itself wherever another name of it stands: a hard link of the user's
// (made before the places were resolved or after) is the file; a copy is not.
TEST_F(ClientProtectedTest, HardLinksAreTheFileItself)
{
    ASSERT_EQ(link((dir / "ws/conf/trust").c_str(), (dir / "ws/before").c_str()), 0);
    WriteFile(dir / "ws/copy", "trust", 0600);
    ClientProtected places({ dir / "ws/conf/trust" });
    ASSERT_EQ(link((dir / "ws/conf/trust").c_str(), (dir / "ws/deep/after").c_str()), 0);
    ExpectJudged(places, dir,
                 { { "a hard link made before", "ws", "before", ClientProtected::Is },
                   { "a hard link made after", "ws/deep", "after", ClientProtected::Is },
                   { "a copy", "ws", "copy", ClientProtected::Free },
                   { "a symbolic link to it", "ws", "trustlink", ClientProtected::Free } });
    EXPECT_EQ(places.JudgeReal(real + "/ws/before"), ClientProtected::Is);
    EXPECT_EQ(places.JudgeReal(real + "/ws/copy"), ClientProtected::Free);
}

// What the places were resolved from is kept, whatever moves or appears afterwards: a setting
// that is a link stands for the file it leads to; a directory on the way made later is known by
// where it is; a directory on the way renamed later is known by its identity.
TEST_F(ClientProtectedTest, PlacesHoldWhateverChangesAfterwards)
{
    WriteFile(dir / "ws/conf/tickets", "tickets", 0600);
    symlink("conf/tickets", (dir / "ws/ticketlink").c_str());
    mkdir((dir / "ws/conf/deeper").c_str(), 0755);
    ClientProtected places({ dir / "ws/ticketlink", dir / "ws/gone/more/key", dir / "ws/conf/deeper/key" });
    ExpectJudged(places, dir,
                 { { "the file a link setting leads to", "ws/conf", "tickets", ClientProtected::Is },
                   { "the link setting itself", "ws", "ticketlink", ClientProtected::Is },
                   { "a missing directory on the way", "ws", "gone", ClientProtected::Above } });
    ASSERT_EQ(mkdir((dir / "ws/gone").c_str(), 0755), 0);
    ASSERT_EQ(rename((dir / "ws/conf").c_str(), (dir / "ws/moved").c_str()), 0);
    ExpectJudged(places, dir,
                 { { "a directory made on the way, the next one down", "ws/gone", "more", ClientProtected::Above },
                   { "a directory on the way, its parent renamed", "ws/moved", "deeper", ClientProtected::Above },
                   { "a missing file's place, its directories renamed", "ws/moved/deeper", "key", ClientProtected::Is },
                   { "beside it", "ws/moved/deeper", "other", ClientProtected::Free } });
}

} // namespace
