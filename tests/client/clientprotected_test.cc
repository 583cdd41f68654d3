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

} // namespace
