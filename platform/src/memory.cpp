// VirtualAlloc and friends over mmap (reserved pages are inaccessible until
// committed), GlobalAlloc/LocalAlloc blocks, GetSystemInfo.
#include "internal.h"
#include "sim/machine.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

// Must stay a power of two, because rounding below masks with kPage - 1. The host's mprotect and
// fixed mmap work on whole pages of this size.
constexpr size_t kPage = 4096;

// One flag per page, so both vectors hold size / kPage entries. A merely reserved page has both
// flags clear. A locked page is also committed: setLocked demands it, and decommitting clears both
// flags.
struct Region {
    size_t size = 0;
    std::vector<bool> committed;
    std::vector<bool> locked;
};

// A single mutex guards both tables. regionOf returns a pointer into the region map, so that
// pointer is good only while the lock is held.
struct MemoryState {
    std::mutex lock;
    std::map<uintptr_t, Region> regions;   // by base address
    std::map<void*, size_t> blocks;          // GlobalAlloc/LocalAlloc
};

MemoryState& mem()
{
    static MemoryState m;
    return m;
}

// The low byte holds the access kind; modifier bits above it, such as PAGE_GUARD, are ignored:
// 0x104 is treated as 0x04, PAGE_READWRITE. The answer for an unsupported kind is -1, since 0 is
// PROT_NONE and therefore a valid result.
int protectionOf(DWORD protect)
{
    switch (protect & 0xFF) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE: return PROT_READ | PROT_WRITE | PROT_EXEC;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    default: return -1;
    }
}

// The region holding [address, address + size) and its first page; under the lock.
Region* regionOf(uintptr_t address, size_t size, size_t& firstPage, size_t& pages)
{
    // upper_bound finds the first region that starts beyond the address, so the one before it is
    // the sole candidate. If there is none before it, the address lies below every region.
    auto it = mem().regions.upper_bound(address);
    if (it == mem().regions.begin())
        return nullptr;
    --it;
    uintptr_t base = it->first;
    // The whole range must fit in one region; the second test catches a sum that wraps around.
    if (address + size > base + it->second.size || address + size < address)
        return nullptr;
    // Every page touched counts, even partly. With base 0x10000, address 0x10FFF and size 2, start
    // is 0x10000 and end 0x12000, so firstPage is 0 and pages is 2. Size 0 is counted as one byte.
    uintptr_t start = address & ~(kPage - 1);
    uintptr_t end = (address + (size == 0 ? 1 : size) + kPage - 1) & ~(kPage - 1);
    firstPage = (start - base) / kPage;
    pages = (end - start) / kPage;
    return &it->second;
}

bool fail(const char* function)
{
    // Lets a test make the named function fail: when a failure is waiting, its code becomes the
    // last error and the caller must return its own failure value at once.
    uint32_t injected = 0;
    if (!sim::takeFailure(function, &injected))
        return false;
    SetLastError(injected);
    return true;
}

// The bytes of all pages whose flag is set.
size_t pageBytes(std::vector<bool> Region::*flags)
{
    std::lock_guard<std::mutex> g(mem().lock);
    size_t n = 0;
    // The member pointer picks the flag vector, so one loop serves both the committed and the
    // locked count.
    for (auto& r : mem().regions)
        for (bool set : r.second.*flags)
            n += set ? kPage : 0;
    return n;
}

// Locks or unlocks the pages of a range; each page must be committed to be
// locked, and locked to be unlocked.
BOOL setLocked(LPVOID address, SIZE_T size, bool lock)
{
    std::lock_guard<std::mutex> g(mem().lock);
    size_t first = 0, pages = 0;
    Region* r = regionOf(reinterpret_cast<uintptr_t>(address), size, first, pages);
    if (r == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // Locking looks at the committed flags, unlocking at the locked ones.
    const std::vector<bool>& required = lock ? r->committed : r->locked;
    // All pages are checked before any flag changes, so a refused call leaves the range as it was.
    for (size_t i = 0; i < pages; ++i)
        if (!required[first + i]) {
            SetLastError(lock ? ERROR_NOACCESS : ERROR_NOT_LOCKED);
            return FALSE;
        }
    // A flag, not a counter: a page locked twice is unlocked by one call.
    for (size_t i = 0; i < pages; ++i)
        r->locked[first + i] = lock;
    return TRUE;
}

} // namespace

namespace sim {

// Counts whole pages, so committing a single byte adds 4096.
size_t virtualCommittedBytes()
{
    return pageBytes(&Region::committed);
}

size_t virtualLockedBytes()
{
    return pageBytes(&Region::locked);
}

} // namespace sim

// A null address creates a new region, reserved or committed as a whole. Any other address commits
// pages inside a region made earlier, and the result is that address rounded down to its page.
LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    sim::recordCall("VirtualAlloc", "size=" + std::to_string(dwSize) + " type=" + std::to_string(flAllocationType) +
                                        " protect=" + std::to_string(flProtect));
    if (fail("VirtualAlloc"))
        return nullptr;
    int prot = protectionOf(flProtect);
    if (dwSize == 0 || prot < 0 || (flAllocationType & (MEM_COMMIT | MEM_RESERVE)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(mem().lock);
    if (lpAddress == nullptr) {
        // Rounded up to whole pages: 5000 bytes become 8192, which gives two entries in each flag
        // vector.
        size_t size = (dwSize + kPage - 1) & ~(kPage - 1);
        bool commit = (flAllocationType & MEM_COMMIT) != 0;
        // A reservation without commit is mapped PROT_NONE, so touching it faults until a later
        // call commits the page.
        void* p = mmap(nullptr, size, commit ? prot : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        Region r;
        r.size = size;
        r.committed.assign(size / kPage, commit);
        r.locked.assign(size / kPage, false);
        mem().regions[reinterpret_cast<uintptr_t>(p)] = std::move(r);
        return p;
    }
    // Committing pages of a reserved region.
    size_t first = 0, pages = 0;
    uintptr_t address = reinterpret_cast<uintptr_t>(lpAddress);
    Region* r = regionOf(address, dwSize, first, pages);
    // Reserving at an address of the caller's choice is refused here; a non-null address needs
    // MEM_COMMIT and a known region.
    if (r == nullptr || !(flAllocationType & MEM_COMMIT)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    uintptr_t start = address & ~(kPage - 1);
    // Changing the protection also works on pages already committed: they keep their contents and
    // take the new access rights.
    if (mprotect(reinterpret_cast<void*>(start), pages * kPage, prot) != 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    for (size_t i = 0; i < pages; ++i)
        r->committed[first + i] = true;
    return reinterpret_cast<LPVOID>(start);
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    sim::recordCall("VirtualFree");
    std::lock_guard<std::mutex> g(mem().lock);
    uintptr_t address = reinterpret_cast<uintptr_t>(lpAddress);
    // Releasing takes the exact base address and size 0, and gives up the whole region. The size
    // for munmap comes from the map entry, so the entry is erased afterwards.
    if (dwFreeType == MEM_RELEASE) {
        auto it = mem().regions.find(address);
        if (it == mem().regions.end() || dwSize != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        munmap(lpAddress, it->second.size);
        mem().regions.erase(it);
        return TRUE;
    }
    if (dwFreeType == MEM_DECOMMIT) {
        size_t first = 0, pages = 0;
        Region* r = regionOf(address, dwSize, first, pages);
        if (r == nullptr) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // regionOf treated size 0 as one byte; first is right, but pages must be recomputed to
        // reach the region's end.
        if (dwSize == 0) {   // the whole region from the address on
            pages = r->committed.size() - first;
        }
        void* start = reinterpret_cast<void*>(address & ~(kPage - 1));
        // Mapping fresh inaccessible pages over the old ones drops their contents but keeps the
        // address range reserved. After a new commit the pages read as zero; mprotect alone would
        // leave the old data there.
        mmap(start, pages * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        for (size_t i = 0; i < pages; ++i) {
            r->committed[first + i] = false;
            r->locked[first + i] = false;
        }
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Locking is bookkeeping in the flags; the host's own memory locking is not used, so its limits do
// not matter.
BOOL WINAPI VirtualLock(LPVOID lpAddress, SIZE_T dwSize)
{
    sim::recordCall("VirtualLock", "size=" + std::to_string(dwSize));
    if (fail("VirtualLock"))
        return FALSE;
    return setLocked(lpAddress, dwSize, true);
}

BOOL WINAPI VirtualUnlock(LPVOID lpAddress, SIZE_T dwSize)
{
    sim::recordCall("VirtualUnlock", "size=" + std::to_string(dwSize));
    return setLocked(lpAddress, dwSize, false);
}

namespace {

void* allocBlock(const char* function, UINT flags, SIZE_T bytes)
{
    if (fail(function))
        return nullptr;
    // A request for 0 bytes still allocates one, so the result is a real, distinct pointer.
    // LocalAlloc's flags pass through here too, as LMEM_ZEROINIT has the same value as
    // GMEM_ZEROINIT.
    void* p = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(mem().lock);
    // Keeps the size as requested, so GlobalSize gives 0 for an empty block and not 1.
    mem().blocks[p] = bytes;
    return p;
}

// nullptr when freed, the block itself (and ERROR_INVALID_HANDLE) when unknown.
void* freeBlock(void* p)
{
    if (p == nullptr)
        return nullptr;
    {
        std::lock_guard<std::mutex> g(mem().lock);
        // Removing the entry first means that a second free of the same block, or a foreign
        // pointer, ends here and does not reach std::free.
        if (mem().blocks.erase(p) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return p;
        }
    }
    std::free(p);
    return nullptr;
}

} // namespace

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    return allocBlock("GlobalAlloc", uFlags, dwBytes);
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem)
{
    return freeBlock(hMem);
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem)
{
    std::lock_guard<std::mutex> g(mem().lock);
    if (mem().blocks.count(hMem) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The handle is the block's own address, whatever flags it was allocated with.
    return hMem;
}

BOOL WINAPI GlobalUnlock(HGLOBAL hMem)
{
    SetLastError(ERROR_SUCCESS);   // fixed blocks are never locked: FALSE with no error
    return FALSE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL hMem)
{
    std::lock_guard<std::mutex> g(mem().lock);
    auto it = mem().blocks.find(hMem);
    if (it == mem().blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return it->second;
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    return allocBlock("LocalAlloc", uFlags, uBytes);
}

// Shares the table with GlobalFree, so either function frees blocks from either allocator.
HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    return freeBlock(hMem);
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    // Fields not set below read as zero.
    std::memset(lpSystemInfo, 0, sizeof(*lpSystemInfo));
    lpSystemInfo->wProcessorArchitecture =
        sizeof(void*) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
    lpSystemInfo->dwPageSize = kPage;
    lpSystemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    lpSystemInfo->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(sizeof(void*) == 8 ? 0x7FFFFFFEFFFF : 0x7FFEFFFF);
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when the count is unknown.
    lpSystemInfo->dwNumberOfProcessors = n == 0 ? 1 : n;
    // One bit per processor: 8 give 0xFF. Shifting by the full width of the type would be
    // undefined, so from that count on all bits are set directly.
    lpSystemInfo->dwActiveProcessorMask = (n >= sizeof(DWORD_PTR) * 8) ? ~DWORD_PTR(0) : ((DWORD_PTR(1) << n) - 1);
    lpSystemInfo->dwAllocationGranularity = 65536;
    lpSystemInfo->dwProcessorType = 586;
    lpSystemInfo->wProcessorLevel = 6;
}
