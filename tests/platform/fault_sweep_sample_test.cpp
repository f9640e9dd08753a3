// The fault sweep's sample of call sites (fault_sweep_sample.h): what a run
// under the emulator fails, and what its printed seed replays.
#include "fault_sweep_sample.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using fault_sweep::parseSample;
using fault_sweep::sampledSites;

// Turns the flag vector into a set of site indices, so tests can count a sample and compare two
// directly. The text goes through parseSample, so null or malformed text gives every index.
std::set<size_t> chosen(size_t count, const char* text)
{
    std::vector<bool> in = sampledSites(count, parseSample(text));
    EXPECT_EQ(count, in.size());
    std::set<size_t> sites;
    for (size_t i = 0; i < in.size(); ++i)
        if (in[i])
            sites.insert(i);
    return sites;
}

TEST(FaultSweepSample, EverySiteWithoutASampleOrWithAMalformedOne)
{
    // "1/1@7" is well formed but means every site; the others fail to parse. In "1/-4@7" the
    // character check stops at the minus sign, which %lu alone would accept and wrap to a huge
    // number.
    for (const char* text : {static_cast<const char*>(nullptr), "", "1/1@7", "1/0@7", "2/4@7", "1/4", "1/4@",
                             "1/4@7x", "one in four", "1/-4@7"}) {
        SCOPED_TRACE(text ? text : "(none)");
        EXPECT_TRUE(parseSample(text).all());
        EXPECT_EQ(40u, chosen(40, text).size());
    }
}

TEST(FaultSweepSample, OneInNOfTheSitesRoundedUpAndAtLeastOne)
{
    struct Case {
        size_t sites;
        const char* sample;
        size_t want;
    } cases[] = {
        {40, "1/4@1", 10}, {41, "1/4@1", 11}, {3, "1/4@1", 1}, {1, "1/10@5", 1}, {0, "1/4@1", 0}, {7, "1/1@3", 7},
    };
    // The count is (sites + N - 1) / N in whole numbers: 41 sites at 1/4 give 44 / 4 = 11, 3 give
    // 6 / 4 = 1, and 0 give 3 / 4 = 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sites) + " sites, " + c.sample);
        EXPECT_EQ(c.want, chosen(c.sites, c.sample).size());
    }
}

TEST(FaultSweepSample, TheSeedChoosesAndReplaysTheSites)
{
    EXPECT_EQ(chosen(200, "1/4@1766050000"), chosen(200, "1/4@1766050000"));
    EXPECT_EQ("1/4@1766050000", parseSample("1/4@1766050000").text());
    // Other seeds choose other sites, and between them reach every site.
    std::set<std::set<size_t>> samples;
    // Each seed picks 50 of the 200 sites, so 40 seeds make 2000 picks, about ten per site. The
    // generator is fixed, so this outcome is the same on every run.
    std::set<size_t> reached;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::set<size_t> sites = chosen(200, ("1/4@" + std::to_string(seed)).c_str());
        samples.insert(sites);
        reached.insert(sites.begin(), sites.end());
    }
    EXPECT_EQ(40u, samples.size());
    EXPECT_EQ(200u, reached.size());
}

} // namespace
