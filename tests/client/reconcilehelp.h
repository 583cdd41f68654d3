// What the reconcile and matching tests share: a workspace admitted as the client path, a run
// of one stand-in script through the real client, and the replies the stand-in received. For
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "client/clientapi.h"
#include "client/clientuser.h"
#include "client/standin.h"
#include "common/filefixture.h"
#include "common/process.h"
#include "common/scopedenv.h"
#include "support/error.h"

class ReconcileUi : public ClientUser {
public:
    std::vector<std::string> errors;

    void ReportError(Error* e) override
    {
        StrBuf text;
        e->Format(&text, 0);
        errors.push_back(text.Text());
    }
    void WriteInfo(char, const char*) override {}
    void WriteError(const char* text) override { errors.push_back(text); }
};

// Strips trailing newlines as the shell's $(...) does. A failing command marks the test as failed,
// but the output is still returned and the test goes on.
inline std::string Sh(const std::string& command)
{
    RunResult r = RunShell(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

inline std::string UpperHex(std::string s)
{
    for (char& c : s)
        c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

inline nlohmann::json Msg(const std::string& func, nlohmann::json vars = nlohmann::json::object())
{
    // Replaces any func already among the variables; the caller's object is untouched, since vars
    // is a copy.
    vars["func"] = func;
    return vars;
}

struct RunOutcome {
    std::vector<std::string> errors;
    int errorCount = 0;
};

class ReconcileFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixes the modes of files created later, whatever mask the tests were started with.
        umask(022);
        chmod(dir.Path().c_str(), 0755);
        ws = dir / "ws";
        out = dir / "out";
        mkdir(ws.c_str(), 0755);
        mkdir(out.c_str(), 0755);
        std::string tmp = dir / "tmp";
        mkdir(tmp.c_str(), 0755);
        env.Set("TEMP", tmp);
        env.Set("TMP", tmp);
        env.Set("TQCLIENTPATH", ws);
        env.Set("TQINITROOT", std::nullopt);
        env.Set("TQIGNORE", ".tqtignore");
        env.Set("TQCONFIG", std::nullopt);
    }

    RunOutcome Run(StandinServer& server, size_t index)
    {
        ClientApi api;
        api.SetPort(server.Address().c_str());
        Error e;
        api.Init(&e);
        EXPECT_FALSE(e.Test());
        std::string arg = std::to_string(index);
        // SetArgv wants writable text, and arg stays alive until Run returns.
        char* argv[] = { arg.data() };
        api.SetArgv(1, argv);
        ReconcileUi ui;
        api.Run("script", &ui);
        RunOutcome o;
        o.errorCount = api.GetErrors();
        o.errors = ui.errors;
        api.Final(&e);
        return o;
    }

    // The variables of every message of that function the stand-in received from `from` on,
    // once the client has gone.
    std::vector<nlohmann::json> Replies(const StandinServer& server, const std::string& func, size_t from = 0)
    {
        // The client's release2 marks its end; the wait gives up after about 10 seconds and
        // returns what has arrived.
        for (int i = 0; i < 200 && server.Find("release2", from).is_null(); ++i)
            usleep(50000);
        std::vector<nlohmann::json> found;
        std::vector<nlohmann::json> all = server.Messages();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i]["func"] == func)
                found.push_back(all[i]["vars"]);
        return found;
    }

    // Taken before a run and passed to Replies as from, this leaves out the messages of earlier
    // runs.
    size_t MessageCount(const StandinServer& server) { return server.Messages().size(); }

    TempDir dir{ "tqtrecon" };
    ScopedEnv env;
    std::string ws, out;
};
