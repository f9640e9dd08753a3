// A declared, seeded sample of a fault sweep's call sites, for runs that
// cannot afford every site (the 32-bit programs under an emulator, where the
// same flavour's native build still fails every one).
//
//   FAULT_SWEEP_SAMPLE="1/N@SEED": each sweep fails ceil(sites / N) of its
//   call sites, chosen by SEED (a whole number) from the sites the clean run
//   made; the same seed on the same build chooses the same sites, so a
//   failure replays with the seed the run printed. Without it, with N 1, or
//   with a malformed value, every site.
//
// The sample is chosen before any share (FAULT_SWEEP_SHARD) takes its part,
// so shares of a sampled sweep still split one sample between them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace fault_sweep {

struct Sample {
    unsigned long oneIn = 1;   // 1: every site
    unsigned long long seed = 0;

    bool all() const { return oneIn <= 1; }
    std::string text() const { return "1/" + std::to_string(oneIn) + "@" + std::to_string(seed); }
};

inline Sample parseSample(const char* text)
{
    Sample sample;
    unsigned long one = 0, oneIn = 0;
    unsigned long long seed = 0;
    char end = 0;
    if (text != nullptr && text[std::strspn(text, "0123456789/@")] == '\0' && std::sscanf(text, "%lu/%lu@%llu%c", &one, &oneIn, &seed, &end) == 3 && one == 1
        && oneIn >= 1) {
        sample.oneIn = oneIn;
        sample.seed = seed;
    }
    return sample;
}

inline Sample sampleFromEnvironment() { return parseSample(std::getenv("FAULT_SWEEP_SAMPLE")); }

// splitmix64: the same numbers from a seed on every platform and pointer width.
inline uint64_t sampleNext(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Which of `count` sites the sample fails: ceil(count / oneIn) of them (at
// least one when there is any), drawn without repetition.
inline std::vector<bool> sampledSites(size_t count, const Sample& sample)
{
    if (sample.all())
        return std::vector<bool>(count, true);
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    uint64_t state = sample.seed;
    for (size_t i = count; i > 1; --i)   // Fisher-Yates, the front i still to draw from
        std::swap(order[i - 1], order[static_cast<size_t>(sampleNext(state) % i)]);
    const size_t chosen = (count + sample.oneIn - 1) / sample.oneIn;
    std::vector<bool> in(count, false);
    for (size_t k = 0; k < chosen; ++k)
        in[order[k]] = true;
    return in;
}

} // namespace fault_sweep
