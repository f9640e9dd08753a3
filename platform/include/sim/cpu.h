// The simulated processor: what CPUID leaf 1 answers and a record of the
// cache-control instructions issued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// CPUID leaf 1's EBX and EDX. Reset: a processor with CLFLUSH (EDX bit 19)
// and a 64-byte line (EBX bits 8-15 = 8).
void setCpuIdLeaf1(uint32_t ebx, uint32_t edx);
constexpr uint32_t CpuLeaf1EbxDefault = 8u << 8;
constexpr uint32_t CpuLeaf1EdxDefault = 1u << 19;

// Counting of MFENCE and CLFLUSH (off after reset: the hot paths run
// untouched). While on, every flushed address is recorded in order.
void recordCacheOps(bool on);
size_t fenceCount();
std::vector<uintptr_t> flushedAddresses();
void clearCacheOps();

} // namespace sim
