// VirtualAlloc and friends over mmap (reserved pages are inaccessible until
// committed), GlobalAlloc/LocalAlloc blocks, GetSystemInfo.
#include "internal.h"
#include "sim/hooks.h"
#include "sim/machine.h"

#include <cstdlib>
#include <iterator>
#include <cstring>
#include <map>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPage = 4096;

struct Region {
    size_t size = 0;
    DWORD allocationProtect = 0;
    std::vector<bool> committed;
    std::vector<bool> locked;
    std::vector<DWORD> protect;   // of committed pages
};

struct MemoryState {
    std::mutex lock;
    std::map<uintptr_t, Region> regions;   // by base address
    std::map<void*, size_t> blocks;          // GlobalAlloc/LocalAlloc
    bool process32 = false;
};

MemoryState& mem()
{
    static MemoryState m;
    return m;
}

const bool registered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(mem().lock);
    mem().process32 = false;
});

// The host protection of a Windows one, -1 when Windows refuses it: one
// base protection, with at most one of PAGE_NOCACHE and PAGE_WRITECOMBINE
// (neither with PAGE_NOACCESS or PAGE_GUARD).
int protectionOf(DWORD protect)
{
    const DWORD modifiers = protect & ~DWORD(0xFF);
    if ((modifiers & ~DWORD(PAGE_GUARD | PAGE_NOCACHE | PAGE_WRITECOMBINE)) != 0)
        return -1;
    const DWORD caching = modifiers & (PAGE_NOCACHE | PAGE_WRITECOMBINE);
    if (caching == (PAGE_NOCACHE | PAGE_WRITECOMBINE)
        || (caching != 0 && ((modifiers & PAGE_GUARD) != 0 || (protect & 0xFF) == PAGE_NOACCESS)))
        return -1;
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

// Anonymous memory, below 4 GB when asked (a 32-bit process's memory).
void* mapPages(size_t size, int prot, bool below4G)
{
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_32BIT)
    if (below4G && sizeof(void*) == 8)
        flags |= MAP_32BIT;
#else
    (void)below4G;
#endif
    void* p = mmap(nullptr, size, prot, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// The region holding [address, address + size) and its first page; under the lock.
Region* regionOf(uintptr_t address, size_t size, size_t& firstPage, size_t& pages)
{
    auto it = mem().regions.upper_bound(address);
    if (it == mem().regions.begin())
        return nullptr;
    --it;
    uintptr_t base = it->first;
    if (address + size > base + it->second.size || address + size < address)
        return nullptr;
    uintptr_t start = address & ~(kPage - 1);
    uintptr_t end = (address + (size == 0 ? 1 : size) + kPage - 1) & ~(kPage - 1);
    firstPage = (start - base) / kPage;
    pages = (end - start) / kPage;
    return &it->second;
}

bool fail(const char* function)
{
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
    const std::vector<bool>& required = lock ? r->committed : r->locked;
    for (size_t i = 0; i < pages; ++i)
        if (!required[first + i]) {
            SetLastError(lock ? ERROR_NOACCESS : ERROR_NOT_LOCKED);
            return FALSE;
        }
    for (size_t i = 0; i < pages; ++i)
        r->locked[first + i] = lock;
    return TRUE;
}

} // namespace

namespace sim {

size_t virtualCommittedBytes()
{
    return pageBytes(&Region::committed);
}

size_t virtualLockedBytes()
{
    return pageBytes(&Region::locked);
}

size_t virtualReservedBytes()
{
    std::lock_guard<std::mutex> g(mem().lock);
    size_t n = 0;
    for (auto& r : mem().regions)
        n += r.second.size;
    return n;
}

void setProcess32Bit(bool on)
{
    std::lock_guard<std::mutex> g(mem().lock);
    mem().process32 = on;
}

bool process32Bit()
{
    std::lock_guard<std::mutex> g(mem().lock);
    return mem().process32 || sizeof(void*) == 4;
}

namespace detail {

bool virtualRangeCommitted(const void* address, size_t size)
{
    std::lock_guard<std::mutex> g(mem().lock);
    size_t first = 0, pages = 0;
    Region* r = regionOf(reinterpret_cast<uintptr_t>(address), size, first, pages);
    if (r == nullptr)
        return false;
    for (size_t i = 0; i < pages; ++i)
        if (!r->committed[first + i] || protectionOf(r->protect[first + i]) != (PROT_READ | PROT_WRITE))
            return false;
    return true;
}

bool insideVirtualRegion(const void* address)
{
    std::lock_guard<std::mutex> g(mem().lock);
    size_t first = 0, pages = 0;
    return regionOf(reinterpret_cast<uintptr_t>(address), 1, first, pages) != nullptr;
}

void* mapDeviceMemory(size_t size, bool below4G)
{
    return mapPages((size + kPage - 1) & ~(kPage - 1), PROT_READ | PROT_WRITE, below4G);
}

void unmapDeviceMemory(void* address, size_t size)
{
    if (address != nullptr)
        munmap(address, (size + kPage - 1) & ~(kPage - 1));
}

} // namespace detail
} // namespace sim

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
        size_t size = (dwSize + kPage - 1) & ~(kPage - 1);
        bool commit = (flAllocationType & MEM_COMMIT) != 0;
        void* p = mapPages(size, commit ? prot : PROT_NONE, mem().process32);
        if (p == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        Region r;
        r.size = size;
        r.allocationProtect = flProtect;
        r.committed.assign(size / kPage, commit);
        r.locked.assign(size / kPage, false);
        r.protect.assign(size / kPage, commit ? flProtect : 0);
        mem().regions[reinterpret_cast<uintptr_t>(p)] = std::move(r);
        return p;
    }
    // Committing pages of a reserved region.
    size_t first = 0, pages = 0;
    uintptr_t address = reinterpret_cast<uintptr_t>(lpAddress);
    Region* r = regionOf(address, dwSize, first, pages);
    if (r == nullptr || !(flAllocationType & MEM_COMMIT)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    uintptr_t start = address & ~(kPage - 1);
    if (mprotect(reinterpret_cast<void*>(start), pages * kPage, prot) != 0) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    for (size_t i = 0; i < pages; ++i) {
        r->committed[first + i] = true;
        r->protect[first + i] = flProtect;
    }
    return reinterpret_cast<LPVOID>(start);
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    sim::recordCall("VirtualFree");
    std::lock_guard<std::mutex> g(mem().lock);
    uintptr_t address = reinterpret_cast<uintptr_t>(lpAddress);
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
        if (dwSize == 0) {   // the whole region from the address on
            pages = r->committed.size() - first;
        }
        void* start = reinterpret_cast<void*>(address & ~(kPage - 1));
        mmap(start, pages * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        for (size_t i = 0; i < pages; ++i) {
            r->committed[first + i] = false;
            r->locked[first + i] = false;
            r->protect[first + i] = 0;
        }
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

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

SIZE_T WINAPI VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength)
{
    if (lpBuffer == nullptr || dwLength < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_BAD_LENGTH);
        return 0;
    }
    std::memset(lpBuffer, 0, sizeof *lpBuffer);
    const uintptr_t address = reinterpret_cast<uintptr_t>(lpAddress) & ~(kPage - 1);
    lpBuffer->BaseAddress = reinterpret_cast<PVOID>(address);
    std::lock_guard<std::mutex> g(mem().lock);
    auto next = mem().regions.upper_bound(address);
    if (next != mem().regions.begin()) {
        auto it = std::prev(next);
        const Region& r = it->second;
        if (address < it->first + r.size) {
            size_t page = (address - it->first) / kPage;
            const bool committed = r.committed[page];
            const DWORD protect = r.protect[page];
            size_t end = page;
            while (end < r.committed.size() && r.committed[end] == committed && r.protect[end] == protect)
                ++end;
            lpBuffer->AllocationBase = reinterpret_cast<PVOID>(it->first);
            lpBuffer->AllocationProtect = r.allocationProtect;
            lpBuffer->RegionSize = (end - page) * kPage;
            lpBuffer->State = committed ? MEM_COMMIT : MEM_RESERVE;
            lpBuffer->Protect = committed ? protect : 0;
            lpBuffer->Type = MEM_PRIVATE;
            return sizeof *lpBuffer;
        }
    }
    // Free address space, up to the next region.
    lpBuffer->State = MEM_FREE;
    lpBuffer->Protect = PAGE_NOACCESS;
    lpBuffer->RegionSize = next != mem().regions.end() ? next->first - address : kPage;
    return sizeof *lpBuffer;
}

namespace {

void* allocBlock(const char* function, UINT flags, SIZE_T bytes)
{
    if (fail(function))
        return nullptr;
    void* p = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes == 0 ? 1 : bytes) : std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(mem().lock);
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

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    return freeBlock(hMem);
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    std::memset(lpSystemInfo, 0, sizeof(*lpSystemInfo));
    lpSystemInfo->wProcessorArchitecture =
        sizeof(void*) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
    lpSystemInfo->dwPageSize = kPage;
    lpSystemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    lpSystemInfo->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(sizeof(void*) == 8 ? 0x7FFFFFFEFFFF : 0x7FFEFFFF);
    unsigned n = std::thread::hardware_concurrency();
    lpSystemInfo->dwNumberOfProcessors = n == 0 ? 1 : n;
    lpSystemInfo->dwActiveProcessorMask = (n >= sizeof(DWORD_PTR) * 8) ? ~DWORD_PTR(0) : ((DWORD_PTR(1) << n) - 1);
    lpSystemInfo->dwAllocationGranularity = 65536;
    lpSystemInfo->dwProcessorType = 586;
    lpSystemInfo->wProcessorLevel = 6;
}
