#include "controller/tqui.h"

#include "support/strdict.h"

void TQUI::ReportError(Error* e)
{
    error.CopyFrom(*e);
    // The reported error's texts may live in the message being dispatched.
    error.Rebuild();
}

void TQUI::WriteInfo(char, const char* text)
{
    output.Append(text);
    output.Append("\n");
}

void TQUI::WriteTagged(StrDict* vars)
{
    StrPtr name, value;
    for (int i = 0; vars && vars->GetAt(i, &name, &value); ++i) {
        output.Append(name);
        output.Append("=");
        output.Append(value);
        output.Append("\n");
    }
}
