/*
 * Builds a heap dictionary from string pairs and flattens an Error into text.
 */
#include "common/values.h"

StrBufDict* MakeDict(const Vars& vars) {
    auto* d = new StrBufDict;
    for (const auto& [n, v] : vars) d->SetVar(n.c_str(), v.c_str());
    return d;
}

std::string Messages(const Error& e) {
    StrBuf out;
    e.Format(&out, 0);
    return out.Text();
}
