// File-class test helpers.
#include "common/filefixture.h"

#include <cstdint>

#include "support/error.h"
#include "support/filesys.h"
#include "support/settingstable.h"

// The pointer n is kept, not copied, and the destructor uses it again, so its text must outlive
// this object.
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

std::string AppleSingleImage(const std::string& data, const std::string& resource) {
    std::string image;
    auto put = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) image += char((v >> shift) & 0xff);
    };
    put(0x00051600);
    put(0x00020000);
    image += std::string(16, '\0');
    // The explicit length keeps the leading zero byte, which would otherwise end the string.
    image += std::string("\0\2", 2);
    // The forks start after 4 + 4 + 16 + 2 header bytes and two 12-byte entries, at 50. With 3
    // data and 2 resource bytes the entries are (1, 50, 3) and (2, 53, 2).
    uint32_t at = 26 + 2 * 12;
    for (uint32_t v : {1u, at, uint32_t(data.size()), 2u, at + uint32_t(data.size()), uint32_t(resource.size())}) put(v);
    return image + data + resource;
}
