// Discovery's decision tables: the hardware-id pattern, name shortening,
// data-range merging, the format comparison of selection, the quirk look-up,
// and the rate choice and rate ladder of pin creation.
#include "devices/device_names.h"
#include "devices/enumerate.h"
#include "devices/pin_format.h"
#include "devices/quirks.h"
#include "devices/select.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace lumbrel;

namespace {

// The pin lives on the heap, outside the node pool and without links to a filter or device. It
// suits only functions that work on the pin itself and on the global rate state.
std::unique_ptr<PinNode> makePin(uint32_t channels, uint32_t bits, uint32_t minRate, uint32_t maxRate,
                                 uint32_t dataflow = 1)
{
    auto pin = std::make_unique<PinNode>();
    pin->Channels = channels;
    pin->Bits = bits;
    pin->MinRate = minRate;
    pin->MaxRate = maxRate;
    pin->Dataflow = dataflow;
    return pin;
}

// The three format GUIDs are filled in because merging copies them into the pin's connect request,
// where the merge test looks for them. The lowest bit depth is 16 throughout; the bits parameter
// sets the highest.
KSDATARANGE_AUDIO audioRange(uint32_t channels, uint32_t bits, uint32_t minRate, uint32_t maxRate)
{
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof r;
    r.DataRange.MajorFormat = GuidKsFormatTypeAudio;
    r.DataRange.SubFormat = GuidKsSubtypePcm;
    r.DataRange.Specifier = GuidKsSpecifierWaveFormatEx;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = 16;
    r.MaximumBitsPerSample = bits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

} // namespace

TEST(HardwareIdPattern, MatchesAsAPrefixWithWildcardsAndEitherCase)
{
    // The pattern needs to cover only the beginning of the id, but the id must be at least as long
    // as the pattern. A star stands for one character that has to be present: PID_000* accepts
    // PID_0001 and refuses PID_000. An empty pattern accepts anything.
    struct Case {
        const char* pattern;
        const char* id;
        bool match;
    } cases[] = {
        {"USB\\VID_4446&PID_0001", "USB\\VID_4446&PID_0001&REV_0202&MI_00", true},
        {"USB\\VID_4446&PID_0001", "usb\\vid_4446&pid_0001", true},
        {"USB\\VID_4446&PID_0001", "USB\\VID_4446&PID_000", false},
        {"USB\\VID_4446&PID_000*", "USB\\VID_4446&PID_0001", true},
        {"USB\\VID_4446&PID_000*", "USB\\VID_4446&PID_000", false},
        {"USB\\VID_4446&PID_0001", "USB\\VID_4446&PID_0002&REV_0202", false},
        {"USB\\VID_200C&PID_1002&REV_0100&MI_00", "USB\\VID_200C&PID_1002&REV_0100&MI_00", true},
        {"USB\\VID_200C&PID_1002&REV_0100&MI_00", "USB\\VID_200C&PID_1002&REV_0101&MI_00", false},
        {"", "HDAUDIO\\FUNC_01&VEN_10EC", true},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchHardwareId(c.pattern, std::strlen(c.pattern), c.id), c.match)
            << c.pattern << " vs " << c.id;
}

TEST(HardwareIdPattern, ReadsOnlyTheFieldBeforeItsEnd)
{
    // A pattern field of 12 characters followed by other data.
    const char field[] = "USB\\VID_4446XXXX";
    // The length is passed explicitly because the field need not be terminated. With 12 characters
    // the comparison ends after VID_4446; with 16 it reaches the X characters, which do not match
    // "&PID".
    EXPECT_TRUE(MatchHardwareId(field, 12, "USB\\VID_4446&PID_0001"));
    EXPECT_FALSE(MatchHardwareId(field, sizeof field - 1, "USB\\VID_4446&PID_0001"));
}

TEST(DeviceName, ShortensLongNamesUntilBelowForty)
{
    std::string forty = "Corvane Studio Interface Twelve XY (WDM)";
    ASSERT_EQ(forty.size(), 40u);
    // This name still contains " (WDM)", but at 39 characters it is already below the limit. It
    // shows that length alone decides whether anything is replaced.
    std::string thirtyNine = forty.substr(1);
    // Replacements are applied in table order and stop as soon as the name is short enough. The
    // UAA name has 57 characters: dropping "Microsoft " leaves 47, and the HDA replacement then
    // leaves 29, so "(WAVE)" stays. A long name without a replaceable part is left whole, not cut
    // off.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {thirtyNine, thirtyNine},
        {forty, "Corvane Studio Interface Twelve XY"},
        {"Generic High Definition Audio (WDM) Device", "Generic HDA (WDM) Device"},
        {"Microsoft UAA Bus Driver for High Definition Audio (WAVE)", "UAA Bus Driver for HDA (WAVE)"},
        {"Corvane TESSARIL", "Corvane TESSARIL"},
        {"", ""},
        {"A very long device name without anything to replace in it", "A very long device name without anything to replace in it"},
    };
    for (const Case& c : cases) {
        // The name is shortened in place, so each case needs a writable, terminated copy of its
        // input.
        std::vector<char> text(c.in.begin(), c.in.end());
        text.push_back('\0');
        ShortenDeviceName(text.data());
        EXPECT_EQ(std::string(text.data()), c.out) << c.in;
    }
    // A null find pointer in the fifth row ends the table. Rows added to it must go before this
    // one.
    EXPECT_EQ(NameShorteningTable[4].find, nullptr);
}

TEST(MergeDataRange, KeepsTheWidestRangeAndUnitesRatesOfEqualOnes)
{
    // A range with more channels, or equally many and more bits, replaces the former one together
    // with its rates. A lesser range is ignored, rates included. Only when channels and bits are
    // equal are the rates joined: 48000-48000 and 8000-22050 give 8000-48000, although nothing
    // covers the gap. A channel count of 0xFFFFFFFF is taken as 2.
    struct Case {
        std::vector<KSDATARANGE_AUDIO> ranges;
        uint32_t channels, bits, minRate, maxRate;
    } cases[] = {
        {{audioRange(2, 16, 8000, 48000), audioRange(2, 24, 44100, 96000)}, 2, 24, 44100, 96000},
        {{audioRange(2, 16, 44100, 44100), audioRange(2, 16, 48000, 48000)}, 2, 16, 44100, 48000},
        {{audioRange(0xFFFFFFFF, 16, 8000, 48000)}, 2, 16, 8000, 48000},
        {{audioRange(8, 16, 44100, 48000), audioRange(2, 24, 8000, 192000)}, 8, 16, 44100, 48000},
        {{audioRange(2, 24, 44100, 48000), audioRange(2, 16, 8000, 192000)}, 2, 24, 44100, 48000},
        {{audioRange(2, 16, 48000, 48000), audioRange(2, 16, 8000, 22050)}, 2, 16, 8000, 48000},
    };
    for (const Case& c : cases) {
        // The pin starts with zeros, so the first range merged is wider than what the pin holds
        // and sets all its values.
        auto pin = makePin(0, 0, 0, 0);
        for (auto& r : c.ranges)
            MergeDataRange(pin.get(), &r);
        EXPECT_EQ(pin->Channels, c.channels);
        EXPECT_EQ(pin->Bits, c.bits);
        EXPECT_EQ(pin->MinRate, c.minRate);
        EXPECT_EQ(pin->MaxRate, c.maxRate);
        EXPECT_TRUE(CompareGuid(&pin->ConnectRequest.DataFormat.MajorFormat, &GuidKsFormatTypeAudio));
        EXPECT_TRUE(CompareGuid(&pin->ConnectRequest.DataFormat.SubFormat, &GuidKsSubtypePcm));
        EXPECT_TRUE(CompareGuid(&pin->ConnectRequest.DataFormat.Specifier, &GuidKsSpecifierWaveFormatEx));
    }
}

TEST(IsBetterFormat, ComparesChannelsBitsMaximumAndMinimumRate)
{
    // The order of comparison is channels, bits, maximum rate, minimum rate. A later field counts
    // only when the earlier ones are equal, and a candidate whose maximum lies below 44100 loses
    // before any of them is looked at.
    struct Case {
        uint32_t cc, cb, cmin, cmax;   // candidate
        uint32_t bc, bb, bmin, bmax;   // best
        bool better;
    } cases[] = {
        {2, 24, 8000, 44100, 2, 16, 8000, 48000, true},      // more bits beats a higher rate
        {2, 16, 8000, 48000, 8, 16, 8000, 22050, false},     // fewer channels
        {8, 16, 8000, 22050, 2, 16, 8000, 48000, false},     // below 44100: never better
        {2, 16, 44100, 48000, 2, 16, 44100, 48000, true},    // equal: the later one wins
        {2, 16, 44100, 96000, 2, 16, 8000, 48000, true},     // higher maximum
        {2, 16, 8000, 48000, 2, 16, 44100, 48000, true},     // lower minimum
        {2, 16, 48000, 48000, 2, 16, 44100, 48000, false},   // higher minimum
        {4, 16, 44100, 44100, 2, 24, 8000, 192000, true},    // more channels first
    };
    for (const Case& c : cases) {
        auto candidate = makePin(c.cc, c.cb, c.cmin, c.cmax);
        auto best = makePin(c.bc, c.bb, c.bmin, c.bmax);
        EXPECT_EQ(IsBetterFormat(candidate.get(), best.get()), c.better)
            << c.cc << "/" << c.cb << "/" << c.cmin << "-" << c.cmax << " vs " << c.bc << "/" << c.bb << "/"
            << c.bmin << "-" << c.bmax;
    }
}

TEST(DriverQuirks, ServiceRowsByVersionThenEnumeratorThenDefault)
{
    // Enumerator names are four-byte fields with their terminator, the same width that the table
    // test compares.
    const char usb[4] = {'U', 'S', 'B', 0};
    const char pci[4] = {'P', 'C', 'I', 0};
    const char none[4] = {0, 0, 0, 0};
    // For lim and lom, -1 means that no override is given; a value of 0 or more replaces the row's
    // addition for that direction only. With usbaudio on 6.1 the row gives 4 and 2, so lim 0
    // yields 0 and 2, and lom 7 yields 4 and 7.
    struct Case {
        const char* service;
        const char* enumerator;
        uint32_t major, minor;
        int32_t lim, lom;
        uint32_t mode;
        int32_t in, out;
    } cases[] = {
        {"usbaudio", usb, 6, 1, -1, -1, 0, 4, 2},
        {"usbaudio", usb, 6, 0, -1, -1, 0, 5, 5},
        {"usbaudio", usb, 5, 1, -1, -1, 0, 5, 5},
        {"usbaudio", usb, 6, 1, 0, -1, 0, 0, 2},     // $LIM 0 replaces the input addition
        {"usbaudio", usb, 6, 1, -1, 7, 0, 4, 7},
        {"cmpci", pci, 5, 1, -1, -1, 2, 10, 10},
        {"cmpci", pci, 6, 1, -1, -1, 0, 0, 0},      // searched only before 6.0
        {"STHDA", pci, 5, 1, -1, -1, 0, 0, 0},
        {"STHDA", pci, 6, 1, -1, -1, 0, 0, 0},
        {"yswds", pci, 6, 1, -1, -1, 1, 0, 0},
        {"ews88mt", pci, 6, 1, -1, -1, 1, 0, 0},
        {"ICM2_01", pci, 6, 1, -1, -1, 1, 0, 0},
        {"nvnforce", pci, 6, 1, -1, -1, 1, 0, 0},
        {"aliadwdm", pci, 6, 1, -1, -1, 2, 0, 0},
        {"USBAUDIO", usb, 6, 1, -1, -1, 0, 0, 0},   // case-sensitive
        {"", none, 6, 1, 3, 4, 0, 3, 4},
    };
    for (const Case& c : cases) {
        DriverQuirk q = LookupQuirksFor(c.service, c.enumerator, c.major, c.minor, c.lim, c.lom);
        EXPECT_EQ(q.Mode, c.mode) << c.service << " " << c.major << "." << c.minor;
        EXPECT_EQ(q.InputLatencyAddition, c.in) << c.service << " " << c.major << "." << c.minor;
        EXPECT_EQ(q.OutputLatencyAddition, c.out) << c.service << " " << c.major << "." << c.minor;
        // Only mode and additions are transferred.
        EXPECT_EQ(q.QuirkFlags, 0x80000000u);
        EXPECT_EQ(q.OptionFlags, 0u);
        EXPECT_EQ(q.ForcedMinRate, 0u);
        EXPECT_EQ(q.InputBufferFactor, QuirkFactorOne);
        EXPECT_EQ(q.OutputBufferFactor, QuirkFactorOne);
    }
}

TEST(DriverQuirks, TablesHoldTheirRows)
{
    // The fixed indices guard the order of the rows as well as their content, so inserting a row
    // in the middle makes these checks fail.
    EXPECT_STREQ(QuirkTable[0].Name, "STHDA");
    EXPECT_STREQ(QuirkTable[7].Name, "usbaudio");
    EXPECT_STREQ(QuirkTable[30].Name, "HdAudAddService");
    EXPECT_EQ(QuirkTable[30].QuirkFlags, 0x80000080u);
    for (const DriverQuirk& row : QuirkTable) {
        EXPECT_EQ(row.InputBufferFactor, QuirkFactorOne) << row.Name;
        EXPECT_EQ(row.OutputBufferFactor, QuirkFactorOne) << row.Name;
        EXPECT_EQ(row.Spare, 0u) << row.Name;
    }
    // All four bytes are compared with memcmp, because a string comparison would stop at the first
    // zero byte.
    EXPECT_EQ(std::memcmp(EnumeratorQuirkTable[0].EnumeratorName, "PCI", 4), 0);
    EXPECT_EQ(std::memcmp(EnumeratorQuirkTable[1].EnumeratorName, "\0\0\0\0", 4), 0);
}

// The stream rate, the active range, the resample flag and the ladder state are globals. The
// fixture sets them before a test and puts neutral values back afterwards, so that no rate leaks
// into another test.
class RateSelection : public ::testing::Test {
protected:
    void SetUp() override
    {
        StreamRate = 44100;
        ActiveRateRange = {8000, 48000};
        ResampleFlag = 0;
        // The ladder state is started after StreamRate has been set, because the ladder returns to
        // the rate it was entered with. Tests that change StreamRate start it again for the same
        // reason.
        StartLadderState();
    }
    void TearDown() override
    {
        StreamRate = 44100;
        ActiveRateRange = {0, 0};
        ResampleFlag = 0;
        StartLadderState();
    }

    // Each step must write its rate to StreamRate, since format selection reads the rate from
    // there. The loop bound keeps a ladder that does not end from hanging the test. Once
    // RateLadder returns 0, StreamRate must be back at the entry rate.
    std::vector<uint32_t> ladder(const PinNode* pin)
    {
        std::vector<uint32_t> rates;
        for (int i = 0; i < 20; ++i) {
            uint32_t rate = RateLadder(pin);
            if (rate == 0)
                break;
            EXPECT_EQ(StreamRate, rate);
            rates.push_back(rate);
        }
        EXPECT_EQ(StreamRate, LadderEntryRate);
        return rates;
    }
};

TEST_F(RateSelection, ChoosePinRateResamplesOnlyWhereThePinNeedsIt)
{
    // The first row traced: the stream runs at 44100, the pin takes nothing below 48000 and the
    // active range reaches 48000, so 48000 is chosen. In the fifth row the active range ends at
    // 44100, and the stream's rate is kept although the pin does not cover it.
    struct Case {
        uint32_t streamRate, activeMax, pinMin, pinMax, flags, resample;
        bool ladderUnderWay;
        uint32_t rate;
    } cases[] = {
        {44100, 48000, 48000, 48000, 0, 0, false, 48000},          // 48000-only pin: resampled
        {44100, 48000, 44100, 48000, 0, 0, false, 44100},
        {44100, 48000, 8000, 96000, FlagForceResample, 0, false, 48000},
        {44100, 48000, 8000, 96000, 0, 1, false, 48000},
        {44100, 44100, 48000, 48000, 0, 0, false, 44100},          // no 48000 in the active range
        {44100, 48000, 48000, 48000, 0, 0, true, 44100},           // never during a rate ladder
        {96000, 192000, 8000, 48000, 0, 0, false, 48000},          // capped at the pin's maximum
        {48000, 48000, 8000, 48000, 0, 0, false, 48000},
    };
    for (const Case& c : cases) {
        StreamRate = c.streamRate;
        ActiveRateRange = {8000, c.activeMax};
        ResampleFlag = c.resample;
        // This clears the ladder mark left by an earlier case; without it, the cases after the
        // ladder one would run as if a ladder were still under way.
        StartLadderState();
        // Changing the next step from its starting value is what makes a ladder count as under
        // way.
        if (c.ladderUnderWay)
            LadderNext8000 = 24000;
        auto pin = makePin(2, 16, c.pinMin, c.pinMax);
        pin->StreamFlags = c.flags;
        EXPECT_EQ(ChoosePinRate(pin.get()), c.rate) << c.streamRate << " pin " << c.pinMin << "-" << c.pinMax;
    }
}

TEST_F(RateSelection, RateLadderRunsItsSeriesThenReturnsToTheEntryRate)
{
    auto pin = makePin(2, 16, 8000, 48000);
    StreamRate = 48000;
    StartLadderState();
    // Two falling series are merged here: 44100, 33075, 22050 and 11025 are multiples of 11025,
    // and 32000, 24000, 16000 and 8000 are multiples of 8000.
    EXPECT_EQ(ladder(pin.get()), (std::vector<uint32_t>{44100, 33075, 32000, 24000, 22050, 16000, 11025, 8000}));
    EXPECT_EQ(StreamRate, 48000u);
}

TEST_F(RateSelection, RateLadderSkipsRatesAboveThePinAndStopsBelowItsMinimum)
{
    auto capped = makePin(2, 16, 8000, 32000);
    // Steps above the pin's maximum are passed over without ending the ladder, so the first rate
    // returned is 32000.
    EXPECT_EQ(ladder(capped.get()), (std::vector<uint32_t>{32000, 24000, 22050, 16000, 11025, 8000}));

    StartLadderState();
    auto high = makePin(2, 16, 20000, 48000);
    // The entry rate of 44100 is itself offered, because the pin's range includes it. The step
    // after 22050 would be 16000, below the pin's minimum of 20000, and ends the ladder.
    EXPECT_EQ(ladder(high.get()), (std::vector<uint32_t>{44100, 33075, 32000, 24000, 22050}));

    StartLadderState();
    // The lower end of the active range counts as well: the pin would go down to 8000, but 24000
    // lies below 30000, so 32000 is the last step.
    ActiveRateRange = {30000, 48000};
    auto pin = makePin(2, 16, 8000, 48000);
    EXPECT_EQ(ladder(pin.get()), (std::vector<uint32_t>{44100, 33075, 32000}));
}

TEST_F(RateSelection, ALadderThatRunsOutAtItsEntryRateDoesNotStartAgain)
{
    // Here the only usable step equals the entry rate, so StreamRate looks the same before and
    // after the ladder. Its end must be remembered separately, or a caller that loops until 0
    // would start over and never finish.
    StreamRate = 8000;
    StartLadderState();
    auto pin = makePin(2, 16, 8000, 8000);
    EXPECT_EQ(ladder(pin.get()), (std::vector<uint32_t>{8000}));
    EXPECT_EQ(RateLadder(pin.get()), 0u);
}

TEST_F(RateSelection, ASteppedRateLowersThePinAndTheActiveMaximum)
{
    StreamRate = 48000;
    StartLadderState();
    auto pin = makePin(2, 16, 8000, 48000);
    ASSERT_EQ(RateLadder(pin.get()), 44100u);
    // The active maximum drops from 48000 to 44100, which tells the rest of the driver about the
    // limit. StreamRate can therefore return to its entry value.
    RateBookkeeping(pin.get());
    EXPECT_EQ(pin->MaxRate, 44100u);
    EXPECT_EQ(ActiveRateRange.Maximum, 44100u);
    EXPECT_EQ(StreamRate, 48000u);

    // Not below the active maximum: the stepped rate stays for the next pins.
    StreamRate = 48000;
    // The active maximum is already 44100, so lowering it would record nothing. The stepped rate
    // has to remain in StreamRate instead.
    ActiveRateRange = {8000, 44100};
    StartLadderState();
    auto second = makePin(2, 16, 8000, 48000);
    ASSERT_EQ(RateLadder(second.get()), 44100u);
    RateBookkeeping(second.get());
    EXPECT_EQ(second->MaxRate, 44100u);
    EXPECT_EQ(StreamRate, 44100u);
}
