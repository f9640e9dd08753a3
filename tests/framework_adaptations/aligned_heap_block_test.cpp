/*
 * Checks the 32-byte aligned allocator through its own calls and through the JUCE stream and
 * memory classes built on it. The plain tests run on the default heap. The fixture tests swap in
 * ShiftedHeap, which places blocks at a chosen distance from a 32-byte boundary, so the offset
 * stored in the byte before the data becomes predictable. ShiftedHeap keeps its state in statics,
 * so the fixture resets it before a test and expects no live blocks after it.
 */
#include "framework_adaptations/aligned_heap_block.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using tessaril::alignedAllocate;
using tessaril::alignedFree;
using tessaril::alignedRealloc;

// Null counts as aligned here (0 % 32 == 0), so a null check has to come first where null would be
// a failure.
bool isAligned (const void* p) { return reinterpret_cast<std::uintptr_t> (p) % 32 == 0; }
// Reads the byte just before the data, which holds the distance back to the start of the heap
// block. The cast keeps it unsigned for the range checks; p must not be null.
unsigned offsetByte (const char* p) { return static_cast<unsigned char> (p[-1]); }

struct AllocCase { std::size_t size; bool zeroFill; };

class AlignedAllocate : public ::testing::TestWithParam<AllocCase> {};

TEST_P (AlignedAllocate, GivesAlignedDataWithOffsetByteAndZeroFill)
{
    const auto c = GetParam();
    char* data = nullptr;
    alignedAllocate (&data, c.size, c.zeroFill);
    ASSERT_NE (data, nullptr);
    EXPECT_TRUE (isAligned (data));
    EXPECT_GE (offsetByte (data), 1u);
    EXPECT_LE (offsetByte (data), 32u);
    if (c.zeroFill)
    {
        for (std::size_t i = 0; i < c.size; ++i)
            ASSERT_EQ (data[i], 0) << "byte " << i;
    }
    std::memset (data, 0x5A, c.size);   // the whole size is usable
    alignedFree (data);
}

// 31, 32 and 33 lie on both sides of the alignment.
INSTANTIATE_TEST_SUITE_P (Sizes, AlignedAllocate, ::testing::Values (
    AllocCase { 1, false }, AllocCase { 1, true }, AllocCase { 31, true }, AllocCase { 32, false },
    AllocCase { 33, true }, AllocCase { 4096, true }, AllocCase { 100000, false }, AllocCase { 100001, true }));

TEST (AlignedBlock, SizeZeroGivesNullAndFreesThePreviousBlock)
{
    for (bool zero : { false, true })
    {
        char* data = nullptr;
        alignedAllocate (&data, 64, zero);
        ASSERT_NE (data, nullptr);
        // The same variable is passed again still holding the 64-byte block, since the call frees
        // what it finds there.
        alignedAllocate (&data, 0, zero);   // ASan reports the old block if it leaks
        EXPECT_EQ (data, nullptr);
    }
    EXPECT_EQ (alignedRealloc (nullptr, 0), nullptr);
    alignedFree (nullptr);
}

// A heap whose blocks land at a chosen distance from a 32-byte boundary.
struct ShiftedHeap
{
    // raw is what malloc returned and free needs; block is the address handed out, and size is the
    // number of bytes asked for, without the padding.
    struct Block { void* raw; char* block; std::size_t size; };
    // Distance past a 64-byte boundary for the next block. It may be at most 64, or the block
    // would run over the padding in place().
    static inline std::size_t shift = 0;
    static inline bool failRealloc = false;
    static inline std::vector<Block> blocks;

    static void* place (std::size_t bytes, bool zero)
    {
        // The step to the boundary takes 1 to 64 of the 128 extra bytes and leaves 64 for the
        // shift. With address % 64 == 16 and shift 8, the block starts 48 + 8 = 56 bytes in.
        void* raw = std::malloc (bytes + 128);
        if (raw == nullptr) return nullptr;
        const auto address = reinterpret_cast<std::uintptr_t> (raw);
        char* block = static_cast<char*> (raw) + (64 - address % 64) + shift;   // 64-aligned, then shifted
        blocks.push_back ({ raw, block, bytes });
        if (zero) std::memset (block, 0, bytes);
        return block;
    }
    static void* allocate (std::size_t n)       { return place (n, false); }
    static void* allocateZeroed (std::size_t n) { return place (n, true); }
    // Moves the block on each successful call, to wherever the current shift puts it, so a test
    // can change the alignment between two calls. The simulated failure returns before the old
    // block is touched, as realloc does.
    static void* reallocate (void* old, std::size_t n)
    {
        if (failRealloc) return nullptr;
        // Copied out before place() runs, because its push_back can invalidate the iterator.
        const std::size_t oldSize = find (old)->size;
        char* fresh = static_cast<char*> (place (n, false));
        std::memcpy (fresh, old, std::min (oldSize, n));
        release (old);
        return fresh;
    }
    // Matches only the exact start of a live block, so passing the aligned data pointer instead of
    // the heap's own pointer fails the test.
    static std::vector<Block>::iterator find (void* block)
    {
        auto it = std::find_if (blocks.begin(), blocks.end(), [block] (const Block& b) { return b.block == block; });
        EXPECT_NE (it, blocks.end()) << "a block the heap never gave out";
        return it;
    }
    // True for an address inside the requested bytes of a live block; the padding and released
    // blocks do not count.
    static bool owns (const void* p)
    {
        return std::any_of (blocks.begin(), blocks.end(), [p] (const Block& b) {
            return p >= b.block && p < b.block + b.size;
        });
    }
    static void release (void* block)
    {
        auto it = find (block);
        if (it == blocks.end()) return;
        std::free (it->raw);
        blocks.erase (it);
    }
};

class AlignedBlockWithShiftedHeap : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The statics outlive a test, so values left by the previous one are put back first.
        ShiftedHeap::shift = 0;
        ShiftedHeap::failRealloc = false;
        previous = tessaril::setAlignedHeap ({ ShiftedHeap::allocate, ShiftedHeap::allocateZeroed,
                                               ShiftedHeap::reallocate, ShiftedHeap::release });
    }
    // Puts the earlier heap back, then checks for leaks, so a test must free its blocks before its
    // body ends.
    void TearDown() override
    {
        tessaril::setAlignedHeap (previous);
        EXPECT_TRUE (ShiftedHeap::blocks.empty()) << "heap blocks leaked";
    }
    tessaril::AlignedHeapFunctions previous {};
};

// With shift 0 the heap block is itself aligned, but the data cannot start there because the
// offset byte needs room in front. It moves on to the next boundary, 32 bytes further.
TEST_F (AlignedBlockWithShiftedHeap, AlignedHeapBlockGetsOffset32)
{
    char* data = nullptr;
    alignedAllocate (&data, 10, false);
    ASSERT_NE (data, nullptr);
    EXPECT_EQ (offsetByte (data), 32u);
    EXPECT_TRUE (isAligned (data));
    alignedFree (data);
}

// Reallocation copies the bytes with the old offset, so the content must be moved when the new
// block is aligned differently. In the first step, shift 8 gives offset 24 and shift 24 gives
// offset 8: the content arrives 24 bytes into the new block and has to end up 8 bytes in. Shifts 0
// and 31 give the extremes, 32 and 1.
TEST_F (AlignedBlockWithShiftedHeap, ReallocationThatChangesTheOffsetKeepsTheContent)
{
    struct Step { std::size_t shiftBefore, shiftAfter, oldSize, newSize; };
    for (const Step s : { Step { 8, 24, 100, 300 }, Step { 24, 8, 300, 100 }, Step { 0, 31, 64, 64 }, Step { 31, 0, 50, 500 } })
    {
        ShiftedHeap::shift = s.shiftBefore;
        char* data = nullptr;
        alignedAllocate (&data, s.oldSize, false);
        ASSERT_NE (data, nullptr);
        const unsigned oldOffset = offsetByte (data);
        // Neighbouring bytes differ, so content that ends up a few bytes off is noticed.
        for (std::size_t i = 0; i < s.oldSize; ++i)
            data[i] = static_cast<char> (i * 7 + 1);

        ShiftedHeap::shift = s.shiftAfter;
        data = alignedRealloc (data, s.newSize);
        ASSERT_NE (data, nullptr);
        EXPECT_NE (offsetByte (data), oldOffset);
        EXPECT_TRUE (isAligned (data));
        for (std::size_t i = 0; i < std::min (s.oldSize, s.newSize); ++i)
            ASSERT_EQ (data[i], static_cast<char> (i * 7 + 1)) << "byte " << i;
        alignedFree (data);
    }
}

TEST_F (AlignedBlockWithShiftedHeap, FailedReallocationLeavesTheOldBlockIntactAndFreeable)
{
    char* data = nullptr;
    alignedAllocate (&data, 40, false);
    std::memset (data, 0x33, 40);
    ShiftedHeap::failRealloc = true;
    EXPECT_EQ (alignedRealloc (data, 4000), nullptr);
    EXPECT_EQ (data[39], 0x33);
    EXPECT_EQ (alignedRealloc (data, SIZE_MAX - 10), nullptr);   // size + 32 would overflow
    // With the heap working again, the null below has to come from the size check. SIZE_MAX - 31
    // is the smallest size that overflows: adding 32 wraps to 0, which this heap would grant.
    ShiftedHeap::failRealloc = false;
    EXPECT_EQ (alignedRealloc (data, SIZE_MAX - 31), nullptr);
    EXPECT_EQ (data[0], 0x33);
    alignedFree (data);

    char* none = nullptr;
    // Here the sum wraps to 26, a request the heap would satisfy with a far too small block.
    alignedAllocate (&none, SIZE_MAX - 5, true);
    EXPECT_EQ (none, nullptr);
}

// A stream that keeps the framework's own skipNextBytes, which reads what it
// skips into a temporary buffer; it notes where each read lands.
class NumberedBytesStream : public juce::InputStream
{
public:
    explicit NumberedBytesStream (juce::int64 length) : total (length) {}

    // Derives the byte from its position, so a test can tell where a read took place: position
    // 40000 gives 520005, which is 69 in the low eight bits.
    static char byteAt (juce::int64 position) { return static_cast<char> (position * 13 + 5); }

    juce::int64 getTotalLength() override { return total; }
    bool isExhausted() override { return position >= total; }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64) override { return false; }

    int read (void* destination, int maxBytes) override
    {
        // Ownership is looked up during the read, because a temporary buffer has left the heap's
        // list by the time the test looks at the record.
        reads.push_back ({ destination, isAligned (destination), ShiftedHeap::owns (destination) });
        // Limited to what remains before narrowing to int; at the end of the stream the read
        // returns 0.
        const int n = static_cast<int> (std::min<juce::int64> (maxBytes, total - position));
        for (int i = 0; i < n; ++i)
            static_cast<char*> (destination)[i] = byteAt (position + i);
        position += n;
        return n;
    }

    // buffer is kept for failure messages only and may point to freed memory later, so it must not
    // be dereferenced.
    struct Read { const void* buffer; bool aligned; bool fromAlignedHeap; };
    std::vector<Read> reads;

private:
    juce::int64 total, position = 0;
};

TEST_F (AlignedBlockWithShiftedHeap, SkippingReadsIntoAnAlignedBlockOfTheAlignedHeap)
{
    ShiftedHeap::shift = 8;   // a plain heap block would not be 32-byte aligned
    NumberedBytesStream stream (100000);
    stream.skipNextBytes (40000);   // more than one temporary buffer's worth
    EXPECT_EQ (stream.getPosition(), 40000);
    ASSERT_GE (stream.reads.size(), 2u);
    for (const auto& r : stream.reads)
    {
        EXPECT_TRUE (r.aligned) << r.buffer;
        EXPECT_TRUE (r.fromAlignedHeap) << r.buffer << " is not an aligned block";
    }

    // The next read is recorded at this index.
    const auto readsBefore = stream.reads.size();
    EXPECT_EQ (stream.readByte(), NumberedBytesStream::byteAt (40000));
    EXPECT_FALSE (stream.reads[readsBefore].fromAlignedHeap) << "an ordinary read uses the caller's buffer";
}

TEST (FrameworkByteStorage, MemoryBlockDataIsAlignedAfterEveryResize)
{
    juce::MemoryBlock block (17, true);
    EXPECT_TRUE (isAligned (block.getData()));
    EXPECT_EQ (block[16], 0);

    for (std::size_t size : { 1u, 100u, 5000u, 3u, 70000u })
    {
        // Filled with a non-zero value so that kept bytes and cleared bytes can be told apart.
        // Going from 1 to 100, byte 0 must still be 0x11 and bytes 1 to 99 must be 0; when
        // shrinking, the second loop does not run.
        std::memset (block.getData(), 0x11, block.getSize());
        const auto before = block.getSize();
        block.setSize (size, true);
        EXPECT_TRUE (isAligned (block.getData())) << size;
        for (std::size_t i = 0; i < std::min (before, size); ++i)
            ASSERT_EQ (block[i], 0x11);
        for (std::size_t i = before; i < size; ++i)
            ASSERT_EQ (block[i], 0) << "new bytes are cleared";
    }

    block.ensureSize (200000, true);
    EXPECT_TRUE (isAligned (block.getData()));
    block.setSize (0);
    EXPECT_EQ (block.getData(), nullptr);

    juce::MemoryOutputStream stream;
    for (int i = 0; i < 1000; ++i)
        stream.writeInt (i);
    EXPECT_TRUE (isAligned (stream.getData()));
    juce::MemoryBlock copy (stream.getData(), stream.getDataSize());
    EXPECT_TRUE (isAligned (copy.getData()));
}

} // namespace
