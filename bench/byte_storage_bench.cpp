// The framework's byte storage (MemoryBlock, MemoryOutputStream) keeps its
// data in 32-byte aligned blocks: what that costs against the plain heap.
#include "framework_adaptations/aligned_heap_block.h"

#include <juce_core/juce_core.h>
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void alignedAllocateAndFree(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        char* data = nullptr;
        tessaril::alignedAllocate(&data, size, false);
        benchmark::DoNotOptimize(data);
        tessaril::alignedFree(data);
    }
}
BENCHMARK(alignedAllocateAndFree)->Arg(64)->Arg(4096)->Arg(1 << 20);

void plainAllocateAndFree(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* data = std::malloc(size);
        benchmark::DoNotOptimize(data);
        std::free(data);
    }
}
BENCHMARK(plainAllocateAndFree)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Growing a block step by step moves its content whenever the heap hands
// back a block at another offset from the 32-byte boundary.
void alignedGrowth(benchmark::State& state)
{
    const auto total = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        char* data = nullptr;
        for (std::size_t size = 256; size <= total; size += 256) {
            char* grown = tessaril::alignedRealloc(data, size);
            if (grown == nullptr)
                break;
            data = grown;
        }
        benchmark::DoNotOptimize(data);
        tessaril::alignedFree(data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(alignedGrowth)->Arg(64 << 10)->Arg(256 << 10);

void memoryOutputStreamWrites(benchmark::State& state)
{
    const auto total = static_cast<std::size_t>(state.range(0));
    char chunk[64] = {};
    for (auto _ : state) {
        juce::MemoryOutputStream out;
        for (std::size_t written = 0; written < total; written += sizeof chunk)
            out.write(chunk, sizeof chunk);
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(memoryOutputStreamWrites)->Arg(64 << 10)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
