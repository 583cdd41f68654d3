// scripts/nsrun.sh, the private mount namespace of the end-to-end tests: what
// a command writes under /etc must stay inside, whether or not the host has
// /etc/thessel already. Each row runs the script inside an outer private
// namespace whose own /etc stands for the host's, so that the real
// host is never written even when the script is at fault. That /etc is a copy
// bound in place, not an overlay, since overlays stack only so deep. Runs as root.
#include <gtest/gtest.h>

#include <string>

#include "common/process.h"

namespace {

TEST(NsRun, WritesUnderEtcStayInside)
{
    struct Row {
        const char* host;
        bool hostHasConfDir;
    } rows[] = { { "host with /etc/thessel", true }, { "host without /etc/thessel", false } };
    std::string nsrun = std::string(TQ_SOURCE_DIR "/scripts/nsrun.sh");
    for (const Row& r : rows) {
        TempDir dir("tqtnsrun");
        for (const char* sub : { "conf", "run", "host" })
            ASSERT_EQ(RunProgram({ "mkdir", dir / sub }).status, 0);
        WriteFile(dir / "conf/tqdctl.conf", "# conf\n");
        std::string script =
            "set -e\n"
            "host=" + ShellQuote(dir / "host") + "\n"
            "cp -a /etc \"$host/etc\"\n"
            "rm -rf \"$host/etc/thessel\"\n" +
            (r.hostHasConfDir ? std::string("mkdir \"$host/etc/thessel\"\n") : std::string()) +
            "mount --bind \"$host/etc\" /etc\n" +
            ShellQuote(nsrun) + " " + ShellQuote(dir / "conf") + " " + ShellQuote(dir / "run") +
            " /bin/sh -c 'echo probe > /etc/tqt-nsrun-probe && cat /etc/tqt-nsrun-probe /etc/thessel/tqdctl.conf'\n"
            "if [ -e /etc/tqt-nsrun-probe ]; then echo leaked; else echo kept; fi\n";
        RunResult run = RunProgram({ "unshare", "--mount", "--propagation", "private", "/bin/bash", "-c", script });
        EXPECT_EQ(run.status, 0) << r.host << ": " << run.err;
        EXPECT_EQ(run.out, "probe\n# conf\nkept\n") << r.host;
    }
}

} // namespace
