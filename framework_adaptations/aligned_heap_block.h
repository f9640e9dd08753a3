// 32-byte aligned byte storage for the framework's MemoryBlock and the
// temporary buffer of InputStream::skipNextBytes.
//
// Each block takes n + 32 bytes from the general heap; the data starts at the
// next 32-byte boundary strictly above the heap block, and the byte just
// before the data holds the distance (1..32) back to the heap block. The
// owner keeps only the data pointer.
//
// This header is included by juce_core.h ahead of the framework's own
// namespace, so it depends on the standard library only.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace tessaril {

constexpr std::size_t kAlignedBlockAlignment = 32;

// The general heap used by the aligned block (malloc/calloc/realloc/free).
// Tests replace it to force particular block addresses or failures.
struct AlignedHeapFunctions
{
    void* (*allocate) (std::size_t bytes);
    void* (*allocateZeroed) (std::size_t bytes);
    void* (*reallocate) (void* block, std::size_t bytes);
    void  (*release) (void* block);
};

AlignedHeapFunctions standardAlignedHeap() noexcept;
// Installs the heap functions and returns the ones in use before.
AlignedHeapFunctions setAlignedHeap (const AlignedHeapFunctions& functions) noexcept;

// Frees *data (if any), then makes it null for size 0 or points it at a new
// aligned block of `size` bytes (zero-filled when asked). A failed
// allocation leaves *data null.
void alignedAllocate (char** data, std::size_t size, bool zeroFill) noexcept;

// Resizes the block holding `data` to `size` bytes, keeping its content.
// A null `data` allocates (no zero-fill). Returns the new data pointer, or
// null when the heap refuses; then the old block is left intact and still
// owned by the caller.
char* alignedRealloc (char* data, std::size_t size) noexcept;

// Releases the heap block behind `data`; null does nothing.
void alignedFree (char* data) noexcept;

// The byte block the framework's MemoryBlock keeps its data in: the subset of
// the framework's HeapBlock<char, true> interface that MemoryBlock and
// InputStream use, with every heap operation going through the aligned
// functions above. As HeapBlock<char, true>, a failed non-empty allocation
// throws std::bad_alloc.
class AlignedHeapBlock
{
public:
    AlignedHeapBlock() noexcept = default;
    explicit AlignedHeapBlock (std::size_t size)                  { allocate (size, false); }
    template <typename IntType>
    explicit AlignedHeapBlock (IntType size) : AlignedHeapBlock (static_cast<std::size_t> (size)) {}
    ~AlignedHeapBlock()                                           { alignedFree (data); }

    AlignedHeapBlock (AlignedHeapBlock&& other) noexcept : data (std::exchange (other.data, nullptr)) {}
    AlignedHeapBlock& operator= (AlignedHeapBlock&& other) noexcept
    {
        std::swap (data, other.data);
        return *this;
    }
    AlignedHeapBlock (const AlignedHeapBlock&) = delete;
    AlignedHeapBlock& operator= (const AlignedHeapBlock&) = delete;

    operator char*() const noexcept                               { return data; }
    char* get() const noexcept                                    { return data; }
    template <typename IndexType>
    char& operator[] (IndexType index) const noexcept             { return data[index]; }
    template <typename IndexType>
    char* operator+ (IndexType index) const noexcept              { return data + index; }

    void allocate (std::size_t size, bool zeroFill)
    {
        alignedAllocate (&data, size, zeroFill);
        checkAllocated (size);
    }
    void malloc (std::size_t size)                                { allocate (size, false); }
    void calloc (std::size_t size)                                { allocate (size, true); }

    void realloc (std::size_t size)
    {
        if (size == 0)
        {
            free();
            return;
        }
        char* resized = alignedRealloc (data, size);
        if (resized == nullptr)
            throw std::bad_alloc();
        data = resized;
    }

    void free() noexcept
    {
        alignedFree (data);
        data = nullptr;
    }

    void swapWith (AlignedHeapBlock& other) noexcept              { std::swap (data, other.data); }

private:
    void checkAllocated (std::size_t size) const
    {
        if (size != 0 && data == nullptr)
            throw std::bad_alloc();
    }

    char* data = nullptr;
};

} // namespace tessaril
