/*
 * Takes a file's content as one block: files that are not text-like and whose size is within the
 * tunable limit are mapped; the rest, and those whose mapping fails, are read into a growing
 * buffer. Data and Size look the same either way, and the mapped flag tells Close how to give the
 * block back. The file stays open until then.
 */
#include "diff/diffinput.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "support/error.h"
#include "support/filesys.h"
#include "support/settingstable.h"

namespace {

// Text files may translate line ends while read, so their bytes on disk are not their content.
bool TextLike(int type) {
    int low = type & 0x0f;
    return low == 1 || low == 12 || low == 14 || low == 15;
}

}  // namespace

void DiffInput::Open(FileSys* f, Error* e) {
    Close();
    f->Open(FileOpenRead, e);
    if (e->Test())
        return;
    file = f;
    claimed = f->GetSize();
    int fd = f->GetFd();
    int64_t maxMap = SettingsTable::tunables[TuneFilesysMaxmap].value;
    if (!TextLike(f->GetType()) && fd > 0 && claimed > 0 && claimed <= maxMap) {
        void* p = mmap(nullptr, size_t(claimed), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            data = static_cast<const char*>(p);
            size = claimed;
            mapped = true;
            return;
        }
    }
    ReadAll(e);
}

void DiffInput::ReadAll(Error* e) {
    int64_t room = claimed > 0 ? claimed + 1 : 65536;
    owned = static_cast<char*>(std::malloc(size_t(room)));
    if (!owned) {
        e->AddOsError("new", "out of memory");
        return;
    }
    int block = FileSys::BufferSize();
    if (block < 4096)
        block = 4096;
    for (;;) {
        // Keeps a whole block free before each read, so a file longer than it claimed makes the
        // buffer grow.
        if (room - size < block) {
            room = room * 2 + block;
            char* grown = static_cast<char*>(std::realloc(owned, size_t(room)));
            if (!grown) {
                e->AddOsError("new", "out of memory");
                // A failed realloc leaves the old block valid, so it stays in owned for Close to
                // free.
                break;
            }
            owned = grown;
        }
        int n = file->Read(owned + size, block, e);
        if (e->Test() || n <= 0)
            break;
        size += n;
    }
    data = owned;
}

void DiffInput::Close() {
    // Needs data and size as they were mapped, so it comes before they are cleared.
    if (mapped)
        munmap(const_cast<char*>(data), size_t(size));
    std::free(owned);
    owned = nullptr;
    data = nullptr;
    mapped = false;
    size = 0;
    if (file) {
        Error ignored;
        file->Close(&ignored);
        file = nullptr;
    }
}
