// Shared by the diff tests: run the engine over two files and collect its output as text.
#pragma once

#include <memory>
#include <string>

#include "common/process.h"
#include "diff/diffdriver.h"
#include "support/error.h"
#include "support/filesys.h"

inline std::unique_ptr<FileSys> BinaryFile(const std::string& path) {
    std::unique_ptr<FileSys> f(FileSys::Create(FileTypeBinary));
    f->Set(StrPtr(path.c_str()));
    return f;
}

// The difference of a and b under the flag letters, written through an owned output file.
inline std::string RunDiff(const std::string& flags, const std::string& a, const std::string& b,
                           const std::string& outPath, bool* same = nullptr) {
    auto fa = BinaryFile(a), fb = BinaryFile(b);
    DiffFlags f(flags.c_str());
    Error e;
    {
        DiffDriver d;
        d.OpenInputs(fa.get(), fb.get(), f, &e);
        if (e.Test())
            return "<input error>";
        d.OpenOutput(outPath.c_str(), &e);
        d.Write(f);
        d.CloseOutput(&e);
        if (same)
            *same = d.IsSame();
    }
    return e.Test() ? "<output error>" : ReadFile(outPath);
}
