// DescriptorSet: a bit set of descriptors handed to select as its own word
// array, so that descriptors at 1024 and above work (fd_set is fixed at 1024
// and FD_SET aborts beyond it under fortified builds). One thread at a time.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <memory>

class DescriptorSet {
public:
    explicit DescriptorSet(int bits);
    DescriptorSet(const DescriptorSet&) = delete;
    DescriptorSet& operator=(const DescriptorSet&) = delete;

    bool Test(int fd) const { return (words[fd / 64] >> (fd % 64)) & 1; }
    // Both return the bit's previous value.
    bool TestAndSet(int fd);
    bool TestAndClear(int fd);
    void Clear();

    int Words() const { return count; }
    int Bits() const { return count * 64; }
    // The words as select wants them (the kernel reads bit b of word b/64).
    fd_set* AsFdSet() { return reinterpret_cast<fd_set*>(words.get()); }

    // The set size a transport uses for its descriptor.
    static int BitsFor(int fd) { return fd + 1 > 1024 ? fd + 1 : 1024; }

private:
    int count;
    std::unique_ptr<uint64_t[]> words;
};

// The read and write sets of one descriptor, as a transport waits on it.
struct SelectPair {
    explicit SelectPair(int descriptor);

    // select on the descriptor for the asked directions; `timeoutMs` < 0
    // waits without limit. The result is select's; `readable` and `writable`
    // tell what is ready.
    int Wait(bool forRead, bool forWrite, int timeoutMs, bool* readable, bool* writable);

    int fd;
    DescriptorSet readSet;
    DescriptorSet writeSet;
};
