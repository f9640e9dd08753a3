// The WinMM mixer back-end and the traverser over it.
#include "level_access/DefaultImpl.h"
#include "level_access/Traverser.h"
#include "sim_fixture.h"

#include <string>
#include <vector>

namespace {

const char* const kDevice = "Corvane TESSARIL";
// findMixer writes this value as the id when nothing fits, and the case table derives the expected
// return value from it as well.
constexpr UINT kNoMixer = 0xFFFFFFFF;

// Brace lists in the tests fill these members from the front: {"X", true, false} is a mixer whose
// line input has no MUTE, and {"X", true, true, false} is one without a speakers line.
struct MixerShape {
    std::string name;
    bool lineIn = true, lineInMute = true;
    bool speakers = true, speakersMute = true;
};

// Builds the mixer and returns the key that control() needs to look at its stored values. Both
// lines start with the same volume and mute. A VOLUME control is on each line; only MUTE can be
// left out.
int addMixer(const MixerShape& shape, DWORD volume = 1000, DWORD mute = 0)
{
    sim::MixerDef desc;
    desc.name = shape.name;
    auto line = [&](DWORD type, bool withMute) {
        sim::MixerLineDef l;
        l.componentType = type;
        l.controls.push_back({MIXERCONTROL_CONTROLTYPE_VOLUME, volume, {}, {}});
        if (withMute)
            l.controls.push_back({MIXERCONTROL_CONTROLTYPE_MUTE, mute, {}, {}});
        return l;
    };
    if (shape.speakers)
        desc.lines.push_back(line(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, shape.speakersMute));
    if (shape.lineIn)
        desc.lines.push_back(line(MIXERLINE_COMPONENTTYPE_SRC_LINE, shape.lineInMute));
    return sim::addMixer(desc);
}

DWORD control(int key, bool isInput, DWORD type)
{
    // If the lookup writes nothing, this marker comes back, so a missing control cannot pass for a
    // 0 or a 1.
    DWORD value = 0xDEADBEEF;
    sim::mixerControlValue(key, isInput ? MIXERLINE_COMPONENTTYPE_SRC_LINE : MIXERLINE_COMPONENTTYPE_DST_SPEAKERS,
                           type, &value);
    return value;
}

class MixerBackEnd : public SimulatedMachine {
protected:
    void SetUp() override
    {
        SimulatedMachine::SetUp();
        // This code makes usesEndpointBackEnd false, which the tests that build a Traverser need
        // in order to reach the mixer back-end. It is set after the base SetUp because that resets
        // the machine.
        sim::setOperatingSystemType(0x4106);
    }
    void TearDown() override
    {
        // Read before the base TearDown resets the machine, so the count still shows what the test
        // itself left behind.
        EXPECT_EQ(sim::openMixerCount(), 0u) << "a mixer was left open";
        SimulatedMachine::TearDown();
    }
    // Constructed with the fixture, before SetUp and before any mixer is added. The tests
    // therefore depend on every call searching for the mixer anew instead of keeping an id.
    volume::DefaultImpl impl{kDevice};
};

// The mixers are added in list order after a reset, so the expected id is the position in the
// list, counted from 0.
struct MatchCase {
    const char* what;
    std::vector<MixerShape> mixers;
    bool isInput;
    UINT expected;
};

TEST_F(MixerBackEnd, FindsTheFirstMixerWhoseNameAndLineFit)
{
    // A mixer fits when its name contains the wanted text in the same letter case and the line of
    // the asked direction has both VOLUME and MUTE. With a first mixer {"Corvane TESSARIL", true,
    // false}, an input search passes over it and gives 1, while an output search looks only at the
    // speakers line and gives 0.
    const MatchCase cases[] = {
        {"no mixer at all", {}, false, kNoMixer},
        {"exact name", {{"Corvane TESSARIL"}}, true, 0},
        {"other letter case", {{"corvane tessaril"}}, false, kNoMixer},
        {"text before and after", {{"USB Corvane TESSARIL Mix"}}, true, 0},
        {"after an unrelated mixer", {{"Onboard HD Audio"}, {"Corvane TESSARIL"}}, false, 1},
        {"two match: lower id wins", {{"Corvane TESSARIL"}, {"Corvane TESSARIL 2"}}, true, 0},
        {"lower one lacks MUTE on the line", {{"Corvane TESSARIL", true, false}, {"Corvane TESSARIL 2"}}, true, 1},
        {"lower one's MUTE lack is on the other line", {{"Corvane TESSARIL", true, false}, {"Corvane TESSARIL 2"}},
         false, 0},
        {"lower one lacks the line", {{"Corvane TESSARIL", true, true, false}, {"Corvane TESSARIL 2"}}, false, 1},
        {"the only match lacks the line", {{"Corvane TESSARIL", false}}, true, kNoMixer},
    };
    for (auto& c : cases) {
        sim::reset();
        for (auto& m : c.mixers)
            addMixer(m);
        // Neither a real id nor kNoMixer, so the check below shows that the id is written even
        // when the search fails.
        UINT id = 1234;
        EXPECT_EQ(impl.findMixer(kDevice, &id, c.isInput), c.expected != kNoMixer) << c.what;
        EXPECT_EQ(id, c.expected) << c.what;
        // Mixers that were opened and then rejected must be closed too, not just the one that was
        // chosen.
        EXPECT_EQ(sim::openMixerCount(), 0u) << c.what;
    }
}

TEST_F(MixerBackEnd, PassesOverMixersThatFailAndGoesOn)
{
    const char* const failing[] = {"mixerGetDevCapsA", "mixerOpen", "mixerGetLineInfoA", "mixerGetLineControlsA",
                                   "mixerGetControlDetailsA"};
    for (const char* function : failing) {
        sim::reset();
        addMixer({"Corvane TESSARIL"});
        addMixer({"Corvane TESSARIL 2"});
        // The failure hits the first call of the function, which is made for mixer 0. The search
        // must treat that as "does not fit" and take mixer 1, not give up.
        sim::injectFailure(function, MMSYSERR_ERROR);
        // Starts as the id of the failing mixer, so an id that is never written does not pass.
        UINT id = 0;
        EXPECT_TRUE(impl.findMixer(kDevice, &id, false)) << function;
        EXPECT_EQ(id, 1u) << function;
        EXPECT_EQ(sim::openMixerCount(), 0u) << function;
    }
}

TEST_F(MixerBackEnd, LevelIsWrittenAsLevelTimes65535Truncated)
{
    // 0.5 * 65535 is 32767.5 and 0.25 * 65535 is 16383.75; truncation gives 32767 and 16383, where
    // rounding would give 32768 and 16384. 0.99999 must stay below the top value.
    const struct {
        float level;
        DWORD value;
    } cases[] = {{1.0f, 65535}, {0.5f, 32767}, {0.0f, 0}, {0.99999f, 65534}, {0.25f, 16383}};
    int key = addMixer({"Corvane TESSARIL"});
    for (auto& c : cases) {
        EXPECT_EQ(volume::mixerVolumeOf(c.level), c.value) << c.level;
        ASSERT_TRUE(impl.setLevel(c.level, false, false)) << c.level;
        EXPECT_EQ(control(key, false, MIXERCONTROL_CONTROLTYPE_VOLUME), c.value) << c.level;
    }
}

TEST_F(MixerBackEnd, MuteIsWrittenAsOneOrZeroAfterTheVolume)
{
    // The stand-in keeps each value exactly as written, so a MUTE of 2 or
    // all ones would show here.
    int key = addMixer({"Corvane TESSARIL"}, 1000, 7);
    sim::clearCalls();
    ASSERT_TRUE(impl.setLevel(0.5f, true, true));
    EXPECT_EQ(control(key, true, MIXERCONTROL_CONTROLTYPE_MUTE), 1u);
    // The starting value 7 is one the back-end never writes, so finding it again proves that this
    // control was not written at all.
    EXPECT_EQ(control(key, false, MIXERCONTROL_CONTROLTYPE_MUTE), 7u) << "the other direction is untouched";
    auto writes = sim::callsOf("mixerSetControlDetails");
    ASSERT_EQ(writes.size(), 2u);
    // The length is tested first because size() - 8 would wrap around on a shorter string and make
    // compare throw.
    EXPECT_TRUE(writes[1].size() >= 8 && writes[1].compare(writes[1].size() - 8, 8, " value=1") == 0) << writes[1];

    sim::clearCalls();
    ASSERT_TRUE(impl.setLevel(0.5f, false, true));
    EXPECT_EQ(control(key, true, MIXERCONTROL_CONTROLTYPE_MUTE), 0u);
    // The call log keeps the order of the calls, which the stored values alone could not show:
    // VOLUME must be written before MUTE.
    writes = sim::callsOf("mixerSetControlDetails");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(writes[0].size() >= 12 && writes[0].compare(writes[0].size() - 12, 12, " value=32767") == 0)
        << "VOLUME first: " << writes[0];
    EXPECT_TRUE(writes[1].size() >= 8 && writes[1].compare(writes[1].size() - 8, 8, " value=0") == 0)
        << "MUTE second: " << writes[1];
}

TEST_F(MixerBackEnd, TheStandInKeepsEveryValueAsWritten)
{
    // What the mixer tests rest on: no clamping, no 0/1 folding.
    int key = addMixer({"Corvane TESSARIL"});
    HMIXER mixer = nullptr;
    ASSERT_EQ(mixerOpen(&mixer, 0, 0, 0, 0), MMSYSERR_NOERROR);
    // 2 is neither 0 nor 1, and the other two lie above 65535, the highest volume, so folding or
    // clamping of either control would change at least one of them.
    for (DWORD type : {MIXERCONTROL_CONTROLTYPE_VOLUME, MIXERCONTROL_CONTROLTYPE_MUTE})
        for (DWORD value : {2u, 65536u, 0xFFFFFFFFu}) {
            MIXERLINEA line{};
            line.cbStruct = sizeof line;
            line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
            // Each step supplies the id for the next: the component type gives the line id, the
            // line id with the control type gives the control id, and that addresses the value.
            ASSERT_EQ(mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(mixer), &line,
                                        MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE),
                      MMSYSERR_NOERROR);
            MIXERCONTROLA ctrl{};
            MIXERLINECONTROLSA controls{};
            controls.cbStruct = sizeof controls;
            controls.dwLineID = line.dwLineID;
            controls.dwControlType = type;
            controls.cControls = 1;
            controls.cbmxctrl = sizeof ctrl;
            controls.pamxctrl = &ctrl;
            ASSERT_EQ(mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(mixer), &controls,
                                            MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE),
                      MMSYSERR_NOERROR);
            DWORD v = value;
            MIXERCONTROLDETAILS details{};
            details.cbStruct = sizeof details;
            details.dwControlID = ctrl.dwControlID;
            details.cChannels = 1;
            details.cbDetails = sizeof v;
            details.paDetails = &v;
            ASSERT_EQ(mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer), &details, MIXER_OBJECTF_HMIXER),
                      MMSYSERR_NOERROR);
            EXPECT_EQ(control(key, false, type), value) << type;
            // details still points at v, so the same structure serves for the read. Clearing v
            // makes sure that the value compared below came from the mixer.
            v = 0;
            ASSERT_EQ(mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(mixer), &details, MIXER_OBJECTF_HMIXER),
                      MMSYSERR_NOERROR);
            EXPECT_EQ(v, value) << type;
        }
    mixerClose(mixer);
}

TEST_F(MixerBackEnd, ValuesReadBackAsLevelAndMute)
{
    // Only a stored MUTE of exactly 1 counts as muted; 2 and all ones read as not muted. The level
    // is the stored volume divided by 65535.
    const struct {
        DWORD volume, mute;
        float level;
        bool muted;
    } cases[] = {{65535, 1, 1.0f, true}, {0, 0, 0.0f, false}, {32767, 2, 32767.0f / 65535.0f, false},
                 {65535, 0xFFFFFFFF, 1.0f, false}};
    for (auto& c : cases) {
        sim::reset();
        addMixer({"Corvane TESSARIL"}, c.volume, c.mute);
        // Starts as the opposite of the expected answer, so a getLevel that leaves it alone fails.
        bool mute = !c.muted;
        EXPECT_FLOAT_EQ(impl.getLevel(&mute, true), c.level) << c.volume;
        EXPECT_EQ(mute, c.muted) << c.mute;
    }
}

TEST_F(MixerBackEnd, AFailingMuteStepLeavesTheVolumeWritten)
{
    // The last argument of injectFailure is the number of calls that still succeed. With 1, the
    // VOLUME write goes through and the MUTE write fails; there is no rollback of the volume.
    int key = addMixer({"Corvane TESSARIL"}, 1000, 0);
    // The search reads both controls; the set writes VOLUME, then MUTE fails.
    sim::injectFailure("mixerSetControlDetails", MMSYSERR_ERROR, 1);
    EXPECT_FALSE(impl.setLevel(0.5f, true, false));
    EXPECT_EQ(control(key, false, MIXERCONTROL_CONTROLTYPE_VOLUME), 32767u);
    EXPECT_EQ(control(key, false, MIXERCONTROL_CONTROLTYPE_MUTE), 0u);

    // The same when the MUTE control cannot be had for the write.
    sim::injectFailure("mixerGetLineControlsA", MIXERR_INVALCONTROL, 3);
    // Three control lookups succeed here, two in the search and one for the VOLUME write, so the
    // fourth, for MUTE, fails.
    EXPECT_FALSE(impl.setLevel(1.0f, true, false));
    // Differs from the 32767 left by the first half, which proves that the volume was written
    // again.
    EXPECT_EQ(control(key, false, MIXERCONTROL_CONTROLTYPE_VOLUME), 65535u);
    EXPECT_EQ(control(key, false, MIXERCONTROL_CONTROLTYPE_MUTE), 0u);
}

TEST_F(MixerBackEnd, AFailingMuteReadGivesTheLevelAndNotMuted)
{
    addMixer({"Corvane TESSARIL"}, 65535, 1);
    sim::injectFailure("mixerGetControlDetailsA", MMSYSERR_ERROR, 3);   // search: 2, VOLUME: 1
    // Both this variable and the stored MUTE say muted, so a false can only come from the failed
    // read.
    bool mute = true;
    EXPECT_FLOAT_EQ(impl.getLevel(&mute, true), 1.0f);
    EXPECT_FALSE(mute);
}

TEST_F(MixerBackEnd, NothingFoundLeavesTheCallersMuteAlone)
{
    addMixer({"Onboard HD Audio"});
    // Both starting values are tried, since a method that always wrote false, or always true,
    // would pass with one of them.
    for (bool before : {true, false}) {
        bool mute = before;
        EXPECT_EQ(impl.getLevel(&mute, true), 0.0f);
        EXPECT_EQ(mute, before);
    }
    EXPECT_FALSE(impl.setLevel(0.5f, false, true));
    EXPECT_FALSE(impl.isAvailable(false));
}

TEST_F(MixerBackEnd, AMixerThatVanishesBetweenSearchAndUseFailsCleanly)
{
    addMixer({"Corvane TESSARIL"});
    sim::injectFailure("mixerOpen", MMSYSERR_NODRIVER, 1);   // the search opens once, the set fails
    EXPECT_FALSE(impl.setLevel(0.5f, false, true));
    // The first injected failure was used up by setLevel, so getLevel needs its own.
    sim::injectFailure("mixerOpen", MMSYSERR_NODRIVER, 1);
    bool mute = true;
    EXPECT_EQ(impl.getLevel(&mute, true), 0.0f);
    // Unlike a search that finds nothing, a mixer that was found but cannot be opened does
    // overwrite the caller's mute, with false.
    EXPECT_FALSE(mute);
}

TEST_F(MixerBackEnd, TheTraverserAsksOutputBeforeInput)
{
    addMixer({"Corvane TESSARIL", false});   // speakers only
    volume::Traverser traverser(kDevice);
    // Each flag starts as the opposite of what is expected, so both have to be written.
    bool inputOk = true, outputOk = false;
    sim::clearCalls();
    // One available direction is enough for a true result.
    EXPECT_TRUE(traverser.checkAvailability(inputOk, outputOk));
    EXPECT_TRUE(outputOk);
    EXPECT_FALSE(inputOk);
    auto lines = sim::callsOf("mixerGetLineInfoA");
    ASSERT_EQ(lines.size(), 2u);
    // 4 is the speakers destination and 4098 (0x1002) the line-in source, so this pair of queries
    // shows the order of the two searches.
    EXPECT_EQ(lines[0], "mixerGetLineInfoA type=4");
    EXPECT_EQ(lines[1], "mixerGetLineInfoA type=4098");

    EXPECT_FALSE(traverser.setInputLevel(0.5f, false));
    EXPECT_TRUE(traverser.setOutputLevel(0.5f, true));
    bool mute = false;
    // 0.5 is stored as 32767 and reads back as about 0.49999, hence a tolerance of one step.
    EXPECT_NEAR(traverser.getOutputLevel(&mute), 0.5f, 1.0f / 65535);
    EXPECT_TRUE(mute);
}

TEST_F(MixerBackEnd, TheTraverserFollowsTheInterfaceAcrossUnplugAndPlug)
{
    sim::installOtherAudioDevice();
    sim::installTessaril();
    volume::Traverser traverser(kDevice);
    bool inputOk = false, outputOk = false;
    EXPECT_TRUE(traverser.checkAvailability(inputOk, outputOk));
    EXPECT_TRUE(inputOk && outputOk);
    ASSERT_TRUE(traverser.setInputLevel(0.25f, true));
    // 0.25 is stored as 16383, which is about 0.000011 too low and well within the tolerance.
    EXPECT_NEAR(sim::tessarilLevel(true), 0.25f, 1e-4);
    EXPECT_TRUE(sim::tessarilMute(true));

    sim::unplugTessaril();
    EXPECT_FALSE(traverser.checkAvailability(inputOk, outputOk));
    EXPECT_FALSE(inputOk || outputOk);

    sim::plugTessaril();
    // The same traverser has to find the interface again after the replug, with the level and mute
    // set before the unplug still in place.
    EXPECT_TRUE(traverser.checkAvailability(inputOk, outputOk));
    bool mute = false;
    EXPECT_NEAR(traverser.getInputLevel(&mute), 0.25f, 1e-4);
    EXPECT_TRUE(mute);
}

} // namespace
