/*
 * Gives out 32-byte aligned memory from a replaceable set of heap functions. Each allocation
 * places the data inside a larger heap block and notes the distance back in the byte before it;
 * resizing and freeing read that byte to find the heap block again. The function table is shared
 * by all callers, so a block must be resized and released by functions that match those that
 * allocated it.
 */
#include "framework_adaptations/aligned_heap_block.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tessaril {
namespace {

void* heapMalloc (std::size_t bytes)        { return std::malloc (bytes); }
void* heapCalloc (std::size_t bytes)        { return std::calloc (1, bytes); }
void* heapRealloc (void* p, std::size_t n)  { return std::realloc (p, n); }
void  heapFree (void* p)                    { std::free (p); }

AlignedHeapFunctions& heap() noexcept
{
    static AlignedHeapFunctions functions = standardAlignedHeap();
    return functions;
}

bool sizeFits (std::size_t size) noexcept
{
    // Adding the 32 spare bytes must not wrap round to a tiny heap request.
    return size <= std::numeric_limits<std::size_t>::max() - kAlignedBlockAlignment;
}

unsigned offsetFor (const void* block) noexcept
{
    const auto address = reinterpret_cast<std::uintptr_t> (block);
    // A remainder of 16 gives 16; an aligned address gives 32, not 0, which leaves room for the
    // distance byte.
    return static_cast<unsigned> (kAlignedBlockAlignment - (address % kAlignedBlockAlignment));
}

char* place (void* block) noexcept
{
    const unsigned offset = offsetFor (block);
    char* data = static_cast<char*> (block) + offset;
    data[-1] = static_cast<char> (offset);
    return data;
}

unsigned offsetOf (const char* data) noexcept
{
    return static_cast<unsigned char> (data[-1]);
}

} // namespace

AlignedHeapFunctions standardAlignedHeap() noexcept
{
    return { heapMalloc, heapCalloc, heapRealloc, heapFree };
}

AlignedHeapFunctions setAlignedHeap (const AlignedHeapFunctions& functions) noexcept
{
    const AlignedHeapFunctions previous = heap();
    heap() = functions;
    return previous;
}

void alignedAllocate (char** data, std::size_t size, bool zeroFill) noexcept
{
    alignedFree (*data);
    *data = nullptr;

    if (size == 0 || ! sizeFits (size))
        return;

    const std::size_t total = size + kAlignedBlockAlignment;
    void* block = zeroFill ? heap().allocateZeroed (total) : heap().allocate (total);
    if (block != nullptr)
        *data = place (block);
}

char* alignedRealloc (char* data, std::size_t size) noexcept
{
    if (data == nullptr)
    {
        char* fresh = nullptr;
        alignedAllocate (&fresh, size, false);
        return fresh;
    }

    if (! sizeFits (size))
        return nullptr;

    const unsigned oldOffset = offsetOf (data);
    void* resized = heap().reallocate (data - oldOffset, size + kAlignedBlockAlignment);
    if (resized == nullptr)
        return nullptr;   // the old block is untouched and still the caller's

    const unsigned newOffset = offsetFor (resized);
    char* block = static_cast<char*> (resized);
    // The heap keeps bytes relative to its block, not to the boundary: if the offset goes from 16
    // to 32, the content still sits at 16 and must move up. The ranges may overlap, hence memmove.
    if (newOffset != oldOffset)
        std::memmove (block + newOffset, block + oldOffset, size);

    // Written after the move, because with a larger offset this byte may still have held content.
    block[newOffset - 1] = static_cast<char> (newOffset);
    return block + newOffset;
}

void alignedFree (char* data) noexcept
{
    if (data != nullptr)
        heap().release (data - offsetOf (data));
}

} // namespace tessaril
