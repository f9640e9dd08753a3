// The simulated processor's CPUID, MFENCE and CLFLUSH.
#include "platform/winapi.h"
#include "sim/cpu.h"
#include "sim/hooks.h"

#include <atomic>
#include <mutex>

namespace sim {
namespace {

struct CpuState {
    std::atomic<uint32_t> ebx{CpuLeaf1EbxDefault};
    std::atomic<uint32_t> edx{CpuLeaf1EdxDefault};
    std::atomic<bool> recording{false};
    std::mutex lock;
    size_t fences = 0;
    std::vector<uintptr_t> flushed;
};

CpuState& cpu()
{
    static CpuState c;
    return c;
}

const bool registered = addResetHook([] {
    CpuState& c = cpu();
    c.ebx = CpuLeaf1EbxDefault;
    c.edx = CpuLeaf1EdxDefault;
    c.recording = false;
    std::lock_guard<std::mutex> g(c.lock);
    c.fences = 0;
    c.flushed.clear();
});

} // namespace

void setCpuIdLeaf1(uint32_t ebx, uint32_t edx)
{
    cpu().ebx = ebx;
    cpu().edx = edx;
}

void recordCacheOps(bool on) { cpu().recording = on; }

size_t fenceCount()
{
    std::lock_guard<std::mutex> g(cpu().lock);
    return cpu().fences;
}

std::vector<uintptr_t> flushedAddresses()
{
    std::lock_guard<std::mutex> g(cpu().lock);
    return cpu().flushed;
}

void clearCacheOps()
{
    std::lock_guard<std::mutex> g(cpu().lock);
    cpu().fences = 0;
    cpu().flushed.clear();
}

} // namespace sim

extern "C" void __cpuid(int cpuInfo[4], int function)
{
    using namespace sim;
    cpuInfo[0] = cpuInfo[1] = cpuInfo[2] = cpuInfo[3] = 0;
    if (function == 0) {
        cpuInfo[0] = 1;   // highest leaf
    } else if (function == 1) {
        cpuInfo[1] = static_cast<int>(cpu().ebx.load());
        cpuInfo[3] = static_cast<int>(cpu().edx.load());
    }
}

// MFENCE and CLFLUSH are SSE2 instructions, which a 32-bit build enables
// only where it uses them.
#if defined(__i386__)
#define STANDIN_SSE2 __attribute__((target("sse2")))
#else
#define STANDIN_SSE2
#endif

extern "C" STANDIN_SSE2 void _mm_mfence(void)
{
    using namespace sim;
    if (cpu().recording) {
        std::lock_guard<std::mutex> g(cpu().lock);
        ++cpu().fences;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_mfence();
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

extern "C" STANDIN_SSE2 void _mm_clflush(void const* address)
{
    using namespace sim;
    if (cpu().recording) {
        std::lock_guard<std::mutex> g(cpu().lock);
        cpu().flushed.push_back(reinterpret_cast<uintptr_t>(address));
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_clflush(address);
#endif
}
