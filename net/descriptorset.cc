/*
 * Bit sets sized at run time instead of by the fixed fd_set, and a wait on one descriptor that
 * hands two of them to select.
 */
#include "net/descriptorset.h"

#include <sys/time.h>

#include <cstring>

// Rounds up with room to spare: 64 bits give two words, so bit 64 itself still fits. The words
// start at zero.
DescriptorSet::DescriptorSet(int bits) : count(bits / 64 + 1), words(new uint64_t[size_t(bits / 64 + 1)]()) {}

bool DescriptorSet::TestAndSet(int fd) {
    bool was = Test(fd);
    words[fd / 64] |= uint64_t(1) << (fd % 64);
    return was;
}

bool DescriptorSet::TestAndClear(int fd) {
    bool was = Test(fd);
    words[fd / 64] &= ~(uint64_t(1) << (fd % 64));
    return was;
}

void DescriptorSet::Clear() { std::memset(words.get(), 0, sizeof(uint64_t) * size_t(count)); }

SelectPair::SelectPair(int descriptor)
    : fd(descriptor), readSet(DescriptorSet::BitsFor(descriptor)), writeSet(DescriptorSet::BitsFor(descriptor)) {}

int SelectPair::Wait(bool forRead, bool forWrite, int timeoutMs, bool* readable, bool* writable) {
    // Select overwrites its sets, so they are refilled for every wait.
    readSet.Clear();
    writeSet.Clear();
    if (forRead)
        readSet.TestAndSet(fd);
    if (forWrite)
        writeSet.TestAndSet(fd);
    timeval tv;
    timeval* limit = nullptr;
    // A negative timeout waits without limit and 0 only polls; 1500 becomes 1 second and 500000
    // microseconds.
    if (timeoutMs >= 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
        limit = &tv;
    }
    int r = select(fd + 1, forRead ? readSet.AsFdSet() : nullptr, forWrite ? writeSet.AsFdSet() : nullptr, nullptr,
                   limit);
    *readable = r > 0 && forRead && readSet.Test(fd);
    *writable = r > 0 && forWrite && writeSet.Test(fd);
    return r;
}
