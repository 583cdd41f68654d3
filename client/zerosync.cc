#include "client/zerosync.h"

#include "client/client.h"
#include "client/usertool.h"
#include "support/commandpipe.h"
#include "support/commandrunner.h"
#include "support/error.h"
#include "support/strdict.h"
#include "support/strutil.h"

namespace {

// What the program says is kept for its failure message, up to a screenful; the rest is read
// and dropped so that it cannot fill memory or stall the program.
constexpr int kKeptOutput = 4096;

// The program's exit status once it has read its empty input and ended.
int Finish(CommandPipe& pipe, StrBuf& output, Error* e)
{
    char chunk[1024];
    int n;
    while ((n = pipe.Read(chunk, sizeof chunk, e, true)) > 0)
        if (output.Length() < kKeptOutput)
            output.Append(chunk, n < kKeptOutput - output.Length() ? n : kKeptOutput - output.Length());
    int status = pipe.Runner().Wait();
    StrUtil::TrimLineEnd(output);
    return status;
}

} // namespace

void ZeroSync::Run(Client* c, Error* e)
{
    if (!c->GetRequiredVar("zerosync", e))
        return;
    const StrPtr& setting = c->GetZeroSync();
    if (setting == "unset")
        return;
    // The server's values fill placeholders inside the words of the user's setting; each stays
    // inside its word, so that no value can add an argument or reach a shell.
    StrBufDict values;
    StrPtr name, value;
    for (int i = 0; c->GetAt(i, &name, &value); ++i)
        values.SetVar(name, value);
    ToolArgs words;
    UserTool::ExpandWords(setting, &values, words);
    CommandArgv argv;
    for (const StrBuf& w : words)
        argv.AddArg(w);
    CommandPipe pipe;
    pipe.Run(argv, e);
    if (e->Test())
        return;
    StrBuf output;
    int status = Finish(pipe, output, e);
    if (status == 0 || e->Test())
        return;
    StrBuf command;
    UserTool::Describe(words, command);
    if (output.IsEmpty())
        output << "exit status " << status;
    e->Set(MsgOs::Sys) << "Execution Failed" << command << output;
}
