// File-class test helpers.
#include "common/filefixture.h"

#include "support/error.h"
#include "support/filesys.h"
#include "support/settingstable.h"

ScopedTunable::ScopedTunable(const char* n, int value) : name(n) {
    std::string item = std::string(name) + "=" + std::to_string(value);
    SettingsTable::ApplyList(item.data());
}

ScopedTunable::~ScopedTunable() { SettingsTable::Unset(name); }

std::unique_ptr<FileSys> MakeFileOn(int type, const std::string& path) {
    std::unique_ptr<FileSys> f(FileSys::Create(type));
    if (f) f->Set(StrPtr(path.c_str()));
    return f;
}

std::string ErrorText(const Error& e) {
    StrBuf out;
    e.Format(&out);
    return std::string(out.Text(), size_t(out.Length()));
}
