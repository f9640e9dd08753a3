// Processor intrinsics the driver uses, under the names Windows' <intrin.h>
// gives them: CPUID, MFENCE and CLFLUSH. In the stand-in CPUID answers what
// the simulated machine says (sim/cpu.h) and the fence and flushes are
// counted; on an x86 host they also run for real.
#pragma once

// clang knows _mm_mfence and _mm_clflush as builtins and refuses a
// definition under those names: there the stand-in's own are reached
// through names of their own, so calls still go through the simulation.
#if defined(__clang__)
#define _mm_mfence standin_mm_mfence
#define _mm_clflush standin_mm_clflush
#endif

extern "C" {
void __cpuid(int cpuInfo[4], int function);
void _mm_mfence(void);
void _mm_clflush(void const* address);
}
