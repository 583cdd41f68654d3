// The select bit set: its layout, and a real select on a descriptor above
// 1024, which an fd_set cannot hold.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/descriptorset.h"

namespace {

TEST(DescriptorSet, LayoutAndBitOperations) {
    DescriptorSet set(1024);
    // Descriptor 1024 must fit too, so 1025 bits are needed, and those round up to 17 words of 64.
    EXPECT_EQ(17, set.Words());
    EXPECT_EQ(DescriptorSet(63).Words(), 1);
    EXPECT_EQ(DescriptorSet(64).Words(), 2);
    // A small descriptor still gets 1024 bits, while 1500 gets one more than its own number.
    EXPECT_EQ(1024, DescriptorSet::BitsFor(3));
    EXPECT_EQ(1501, DescriptorSet::BitsFor(1500));
    // The values sit on both sides of word borders. The last, 1087, is the final bit of word 16
    // (17 * 64 - 1).
    for (int fd : { 0, 63, 64, 1023, 1024, 1087 }) {
        SCOPED_TRACE(fd);
        EXPECT_FALSE(set.Test(fd));
        EXPECT_FALSE(set.TestAndSet(fd));
        EXPECT_TRUE(set.Test(fd));
        EXPECT_TRUE(set.TestAndSet(fd));
    }
    // Bit 1024 is the first bit of the last word, as select reads it.
    const unsigned long* words = reinterpret_cast<const unsigned long*>(set.AsFdSet());
    EXPECT_EQ(1ul | (1ul << 63), words[16]);
    EXPECT_TRUE(set.TestAndClear(1024));
    EXPECT_FALSE(set.TestAndClear(1024));
    EXPECT_EQ(1ul << 63, words[16]);
    set.Clear();
    EXPECT_FALSE(set.Test(0));
}

TEST(DescriptorSet, SelectWaitsAndWakesAbove1024) {
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur < 2048) {
        // dup2 to 1500 fails unless the soft limit is above that number, and the soft limit can't
        // be raised past the hard one.
        limit.rlim_cur = limit.rlim_max < 2048 ? limit.rlim_max : 2048;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
    ASSERT_GT(limit.rlim_cur, 1500u);
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    ASSERT_EQ(1500, dup2(pair[0], 1500));
    SelectPair sp(1500);
    // Starting readable as true proves that the wait writes false when nothing is ready.
    bool readable = true, writable = false;
    EXPECT_EQ(0, sp.Wait(true, false, 0, &readable, &writable));
    EXPECT_FALSE(readable);

    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(1, write(pair[1], "x", 1));
    });
    // The writer sleeps first, so this call has to block and be woken by the byte.
    EXPECT_EQ(1, sp.Wait(true, false, -1, &readable, &writable));
    writer.join();
    EXPECT_TRUE(readable);
    // The byte was never read, so the socket is still readable, and the result counts both ready
    // directions of one descriptor.
    EXPECT_EQ(2, sp.Wait(true, true, 1000, &readable, &writable));
    EXPECT_TRUE(readable);
    EXPECT_TRUE(writable);
    close(1500);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
