// The Core Audio endpoint back-end: per-direction cache and rescan, COM
// lifetimes on every failure path, notifications reaching the message thread.
#include "level_access/Traverser.h"
#include "level_access/VistaImpl.h"
#include "sim_fixture.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs volume::Traverser on a simulated machine, where the sim functions supply endpoints, inject
// failures and count live objects and registrations. A test usually makes a traverser, calls
// checkAvailability() to find an endpoint for each direction, and then reads, writes or disturbs
// them. Changes arrive through a notification thread and reach listeners by way of the message
// loop, so tests flush the simulation and pump before judging a count. The direct tests build a
// volume::VistaImpl themselves to reach its queue and its COM identity.
const char* const kDevice = "Corvane TESSARIL";

// Pumps in steps of 10 ms until the condition holds or the timeout is used up. The condition is
// evaluated once more at the end, so one met during the last step still counts. The long default
// only costs time when a test fails.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 60000)
{
    for (int waited = 0; !done() && waited < timeoutMs; waited += 10)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    return done();
}

// For showing that nothing arrives: with no condition to wait for, the loop runs for a fixed time.
void pumpFor(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

// The counters are atomic because a callback on the wrong thread is one of the things being
// detected, and it must be countable without a data race.
struct CountingListener : juce::ChangeListener {
    void changeListenerCallback(juce::ChangeBroadcaster* source) override
    {
        ++calls;
        lastSource = source;
        if (!juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++offMessageThread;
    }
    std::atomic<int> calls{0};
    std::atomic<int> offMessageThread{0};
    juce::ChangeBroadcaster* lastSource = nullptr;
};

class EndpointBackEnd : public SimulatedMachine {
protected:
    void SetUp() override
    {
        SimulatedMachine::SetUp();
        // Set before any traverser exists. The direct tests below use another value, under which
        // the traverser serves only as an owner.
        sim::setOperatingSystemType(0x4108);
        sim::installOtherAudioDevice();
        sim::installTessaril();
    }
    void TearDown() override
    {
        // The traverser goes first, since its cached interfaces and registrations would otherwise
        // still be counted below.
        traverser.reset();
        EXPECT_EQ(sim::liveCoreAudioObjects(), 0u) << "a Core Audio object was not released";
        EXPECT_EQ(sim::volumeCallbackCount(), 0u);
        EXPECT_EQ(sim::notificationClientCount(), 0u);
        pumpFor(20);   // no change message may reach a destroyed traverser
        SimulatedMachine::TearDown();
    }
    // The reference is valid until the traverser is reset or make() is called again. A second call
    // builds the new traverser before the old one is destroyed.
    volume::Traverser& make()
    {
        traverser = std::make_unique<volume::Traverser>(kDevice);
        return *traverser;
    }
    // Needs a preceding make(), as the pointer is not checked.
    bool check(bool& inputOk, bool& outputOk) { return traverser->checkAvailability(inputOk, outputOk); }

    std::unique_ptr<volume::Traverser> traverser;
};

TEST_F(EndpointBackEnd, FindsBothEndpointsAndReadsAndWritesThem)
{
    auto& t = make();
    // Registered by construction alone, before any availability check.
    EXPECT_EQ(sim::notificationClientCount(), 1u);
    bool inputOk = false, outputOk = false;
    EXPECT_TRUE(check(inputOk, outputOk));
    EXPECT_TRUE(inputOk && outputOk);
    // One volume callback for each direction found.
    EXPECT_EQ(sim::volumeCallbackCount(), 2u);

    // Starts as the opposite of the expected value, so the check below proves that the call wrote
    // it.
    bool mute = true;
    EXPECT_FLOAT_EQ(t.getInputLevel(&mute), 0.75f);
    EXPECT_FALSE(mute);
    EXPECT_FLOAT_EQ(t.getOutputLevel(&mute), 0.5f);

    EXPECT_TRUE(t.setOutputLevel(0.0f, true)) << "level 0.0 is a write";
    EXPECT_FLOAT_EQ(sim::tessarilLevel(false), 0.0f);
    EXPECT_TRUE(sim::tessarilMute(false));
    EXPECT_FLOAT_EQ(sim::tessarilLevel(true), 0.75f) << "the other direction is untouched";

    // Reads and writes use the cached interface without enumerating.
    sim::clearCalls();
    // The call record was cleared just before, so an enumeration by this write or the following
    // read would show up in it.
    EXPECT_TRUE(t.setInputLevel(0.3f, false));
    EXPECT_FLOAT_EQ(t.getInputLevel(&mute), 0.3f);
    EXPECT_TRUE(sim::callsOf("IMMDeviceEnumerator::EnumAudioEndpoints").empty());
}

TEST_F(EndpointBackEnd, WorksWithoutArrivalNotificationsWhenTheFirstEnumeratorFails)
{
    // The injected failure is used up by the first creation, the one in the constructor. The
    // searches made by check() create their own enumerators and succeed.
    sim::injectFailure("CoCreateInstance", static_cast<uint32_t>(REGDB_E_CLASSNOTREG));
    auto& t = make();
    EXPECT_EQ(sim::notificationClientCount(), 0u);
    bool inputOk = false, outputOk = false;
    EXPECT_TRUE(check(inputOk, outputOk));
    EXPECT_TRUE(inputOk && outputOk);
    EXPECT_TRUE(t.setOutputLevel(0.4f, false));
    EXPECT_FLOAT_EQ(sim::tessarilLevel(false), 0.4f);
}

TEST_F(EndpointBackEnd, NoActiveEndpointIsReportedAndLeavesTheCallersValues)
{
    sim::reset();   // a machine without any audio endpoint
    auto& t = make();
    // Both flags start as true, so finding them false shows that they were written even though
    // nothing was found.
    bool inputOk = true, outputOk = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(check(inputOk, outputOk));
    std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(inputOk || outputOk);
    EXPECT_NE(debug.find("No endpoints found.\n"), std::string::npos) << debug;
    // With both starting values, an untouched flag can be told from one that is always set to the
    // same value.
    for (bool before : {true, false}) {
        bool mute = before;
        EXPECT_EQ(t.getInputLevel(&mute), 0.0f);
        EXPECT_EQ(mute, before);
    }
    EXPECT_FALSE(t.setOutputLevel(0.5f, false));
}

TEST_F(EndpointBackEnd, MatchesFriendlyNamesCaseSensitivelyAndTakesTheFirst)
{
    sim::reset();
    // The levels identify the endpoint chosen. The first differs in case, the second is not
    // active, and the third and fourth both match, so 0.3 means the first match won. The only
    // capture endpoint is disabled.
    sim::addEndpoint({"a", "Speakers (corvane tessaril)", eRender, DEVICE_STATE_ACTIVE, 0.1f, false});
    sim::addEndpoint({"b", "Speakers (Corvane TESSARIL)", eRender, DEVICE_STATE_UNPLUGGED, 0.2f, false});
    sim::addEndpoint({"c", "Corvane TESSARIL Out 1", eRender, DEVICE_STATE_ACTIVE, 0.3f, false});
    sim::addEndpoint({"d", "Corvane TESSARIL Out 2", eRender, DEVICE_STATE_ACTIVE, 0.4f, false});
    sim::addEndpoint({"e", "Corvane TESSARIL In", eCapture, DEVICE_STATE_DISABLED, 0.5f, false});
    auto& t = make();
    // Each flag starts as the opposite of what is expected. One usable direction is enough for
    // check() to return true.
    bool inputOk = true, outputOk = false;
    EXPECT_TRUE(check(inputOk, outputOk));
    EXPECT_TRUE(outputOk);
    EXPECT_FALSE(inputOk);
    bool mute = false;
    EXPECT_FLOAT_EQ(t.getOutputLevel(&mute), 0.3f);
}

TEST_F(EndpointBackEnd, ALongFriendlyNameIsCutNotOverflowed)
{
    const std::string device = kDevice;
    const std::string longName(3000, 'x');
    sim::reset();
    sim::addEndpoint({"long", longName, eRender, DEVICE_STATE_ACTIVE, 0.1f, false});
    // The device name has 16 characters and starts after 1100 others, so a cut at 1023 removes it
    // completely.
    sim::addEndpoint({"late", std::string(1100, 'y') + device, eRender, DEVICE_STATE_ACTIVE, 0.2f, false});
    // 1026 bytes: cut to 1023, the device name no longer complete.
    sim::addEndpoint({"edge", std::string(1010, 'z') + device, eRender, DEVICE_STATE_ACTIVE, 0.3f, false});
    // 1023 bytes: just fits with the terminator.
    sim::addEndpoint({"fits", std::string(1007, 'w') + device, eRender, DEVICE_STATE_ACTIVE, 0.4f, false});
    auto& t = make();
    bool inputOk = false, outputOk = false;
    check(inputOk, outputOk);
    bool mute = false;
    EXPECT_FLOAT_EQ(t.getOutputLevel(&mute), 0.4f) << "names cut at 1023 bytes do not match";

    char buffer[1024];
    // Kept in a named variable, because the pointer passed on the next line refers to its storage.
    const std::u16string wide = sim::toUtf16(longName);
    volume::friendlyNameToText(reinterpret_cast<LPCWSTR>(wide.c_str()), buffer);
    // 1023 characters and the terminator fill the buffer of 1024 exactly.
    EXPECT_EQ(std::strlen(buffer), 1023u);
    // The buffer still holds the long text, so an empty result shows that a null name is written
    // as an empty string and not skipped.
    volume::friendlyNameToText(nullptr, buffer);
    EXPECT_STREQ(buffer, "");
}

TEST_F(EndpointBackEnd, EachAvailabilityCheckRefindsOnlyItsOwnDirection)
{
    auto& t = make();
    bool inputOk = false, outputOk = false;
    ASSERT_TRUE(check(inputOk, outputOk));

    // The output search fails: the output is dropped, the input stays in use.
    sim::injectFailure("IMMDeviceEnumerator::EnumAudioEndpoints", static_cast<uint32_t>(E_FAIL));
    testing::internal::CaptureStderr();
    // The single injected failure hits the output because that direction is searched first. The
    // input search then runs normally, which keeps the overall answer true.
    EXPECT_TRUE(check(inputOk, outputOk));
    std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_NE(debug.find("Error!\n"), std::string::npos) << debug;
    EXPECT_FALSE(outputOk);
    EXPECT_TRUE(inputOk);
    EXPECT_EQ(sim::volumeCallbackCount(), 1u) << "the input was found again, the output not";
    bool mute = false;
    EXPECT_FLOAT_EQ(t.getInputLevel(&mute), 0.75f);
    EXPECT_EQ(t.getOutputLevel(&mute), 0.0f);
    EXPECT_FALSE(t.setOutputLevel(0.5f, false));
}

TEST_F(EndpointBackEnd, AVanishedEndpointFailsOnUseAndIsFoundAgainAfterReturning)
{
    auto& t = make();
    bool inputOk = false, outputOk = false;
    ASSERT_TRUE(check(inputOk, outputOk));
    sim::unplugTessaril();

    bool mute = true;
    // The traverser has not checked again since the unplugging, so it is this read on the cached
    // interface that fails.
    EXPECT_EQ(t.getInputLevel(&mute), 0.0f);
    EXPECT_FALSE(t.setOutputLevel(0.5f, false));
    // The failed read dropped the input and the failed write dropped the output, which takes the
    // count from 2 to 0.
    EXPECT_EQ(sim::volumeCallbackCount(), 0u) << "the failed interfaces were dropped";
    // Reading again without an interface gives the same answer as the failing read did.
    EXPECT_EQ(t.getInputLevel(&mute), 0.0f);

    EXPECT_FALSE(check(inputOk, outputOk));
    sim::plugTessaril();
    // Plugging in alone does not restore the cache; the next check searches again and fills it.
    EXPECT_TRUE(check(inputOk, outputOk));
    EXPECT_TRUE(inputOk && outputOk);
    EXPECT_FLOAT_EQ(t.getInputLevel(&mute), 0.75f);
}

TEST_F(EndpointBackEnd, AFailedReadOrWriteDropsTheInterface)
{
    const char* const failing[] = {"IAudioEndpointVolume::GetMasterVolumeLevelScalar",
                                   "IAudioEndpointVolume::GetMute",
                                   "IAudioEndpointVolume::SetMasterVolumeLevelScalar",
                                   "IAudioEndpointVolume::SetMute"};
    auto& t = make();
    for (const char* function : failing) {
        bool inputOk = false, outputOk = false;
        // Finds the output again, which the previous round left dropped.
        ASSERT_TRUE(check(inputOk, outputOk));
        sim::injectFailure(function, static_cast<uint32_t>(AUDCLNT_E_DEVICE_INVALIDATED));
        // The two Get functions are reached by a read and the two Set functions by a write, so the
        // name decides which call has to fail.
        bool isRead = std::string(function).find("Get") != std::string::npos;
        bool mute = false;
        if (isRead)
            EXPECT_EQ(t.getOutputLevel(&mute), 0.0f) << function;
        else
            EXPECT_FALSE(t.setOutputLevel(0.2f, false)) << function;
        // Only the input's callback is left, so dropping an interface also removes its
        // registration.
        EXPECT_EQ(sim::volumeCallbackCount(), 1u) << function;
        // The injected failure is already used up, so this refusal comes from the missing
        // interface and not from a second error.
        EXPECT_FALSE(t.setOutputLevel(0.2f, false)) << function << ": unavailable until the next check";
        EXPECT_EQ(sim::liveCoreAudioObjects(), 2u) << function << ": enumerator and the input's volume";
    }
}

TEST_F(EndpointBackEnd, EveryObjectAcquiredIsReleasedOnEveryFailedSearch)
{
    // The onboard render endpoint comes first; skip 1 makes the failure hit
    // the second item, the interface's, after the first was handled.
    const struct {
        const char* function;
        // Number of calls to the function that succeed before one fails: 0 fails the first, 1 the
        // second.
        int skip;
    } cases[] = {
        {"CoCreateInstance", 0},
        {"IMMDeviceEnumerator::EnumAudioEndpoints", 0},
        {"IMMDeviceCollection::GetCount", 0},
        {"IMMDeviceCollection::Item", 0},
        {"IMMDeviceCollection::Item", 1},
        {"IMMDevice::GetId", 1},
        {"IMMDevice::OpenPropertyStore", 1},
        {"IPropertyStore::GetValue", 0},
        {"IPropertyStore::GetValue", 1},
        {"IMMDevice::Activate", 0},
        {"IAudioEndpointVolume::RegisterControlChangeNotify", 0},
    };
    // One traverser serves all cases, so each case also starts from whatever the previous failure
    // left behind.
    auto& t = make();
    for (auto& c : cases) {
        sim::injectFailure(c.function, static_cast<uint32_t>(E_OUTOFMEMORY), c.skip);
        // Captured anew for each case, so that an earlier message cannot satisfy the check below.
        testing::internal::CaptureStderr();
        bool inputOk = true, outputOk = true;
        t.checkAvailability(inputOk, outputOk);
        std::string debug = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(outputOk) << c.function << " skip " << c.skip;
        // The output search has consumed the failure, so the input must be found in every case.
        EXPECT_TRUE(inputOk) << c.function << " skip " << c.skip;
        EXPECT_NE(debug.find("Error!\n"), std::string::npos) << c.function;
        // Left: the notification enumerator and the input's volume interface.
        EXPECT_EQ(sim::liveCoreAudioObjects(), 2u) << c.function << " skip " << c.skip;
        // In the last case the volume interface is already activated when its registration fails,
        // so it has to be released without ever having had a callback.
        EXPECT_EQ(sim::volumeCallbackCount(), 1u) << c.function << " skip " << c.skip;
    }
}

// The machine's enumerator and the collections it hands out, wrapped so that
// the last release of each is written down in order.
// IUnknown for a wrapper of one machine object: the last release is written
// down under `name` and passes the release on to the wrapped object.
template <class Interface>
class LoggedObject : public Interface {
public:
    // Takes over the caller's reference to the inner object without adding one; the last Release()
    // gives it back. The log is held by reference and has to outlive the wrapper.
    LoggedObject(Interface* inner, std::vector<std::string>& log, const char* name)
        : inner_(inner), log_(log), name_(name)
    {
    }
    // Virtual because Release() deletes through this base class while the object is one of the
    // derived wrappers.
    virtual ~LoggedObject() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // Other interfaces are refused and not passed to the inner object, since a pointer
        // obtained there would bypass the logging.
        if (iid != __uuidof(IUnknown) && iid != __uuidof(Interface)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Kept in a local variable, because the members are gone once the object has deleted
        // itself.
        const ULONG left = --refs_;
        if (left == 0) {
            // Written before the inner release, so the log follows the order in which the wrappers
            // were let go.
            log_.push_back(name_);
            inner_->Release();
            delete this;
        }
        return left;
    }

protected:
    Interface* inner_;
    std::vector<std::string>& log_;

private:
    const char* name_;
    // Starts at 1, the reference held by whoever created the wrapper.
    std::atomic<ULONG> refs_{1};
};

class LoggedCollection final : public LoggedObject<IMMDeviceCollection> {
public:
    LoggedCollection(IMMDeviceCollection* inner, std::vector<std::string>& log)
        : LoggedObject(inner, log, "collection")
    {
    }
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override { return inner_->GetCount(count); }
    // Devices are handed out unwrapped, so their releases do not appear in the log.
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override { return inner_->Item(index, device); }
};

class LoggedEnumerator final : public LoggedObject<IMMDeviceEnumerator> {
public:
    LoggedEnumerator(IMMDeviceEnumerator* inner, std::vector<std::string>& log)
        : LoggedObject(inner, log, "enumerator")
    {
    }
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override
    {
        IMMDeviceCollection* collection = nullptr;
        // On success the new wrapper takes over the only reference to the collection. On failure
        // there is nothing to wrap and the caller gets null with the original error.
        const HRESULT hr = inner_->EnumAudioEndpoints(flow, mask, &collection);
        *out = SUCCEEDED(hr) ? new LoggedCollection(collection, log_) : nullptr;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override
    {
        return inner_->GetDefaultAudioEndpoint(flow, role, out);
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override { return inner_->GetDevice(id, out); }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        return inner_->RegisterEndpointNotificationCallback(client);
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override
    {
        return inner_->UnregisterEndpointNotificationCallback(client);
    }
};

TEST_F(EndpointBackEnd, EachSearchReleasesItsEnumeratorBeforeItsCollection)
{
    std::vector<std::string> releases;
    // Installed before make(), so the enumerator created by the traverser's constructor is wrapped
    // as well as those of the searches.
    sim::registerComClass(__uuidof(MMDeviceEnumerator), [&releases](IUnknown*, const GUID& iid, void** out) {
        IMMDeviceEnumerator* inner = nullptr;
        const HRESULT hr = sim::createDeviceEnumerator(__uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&inner));
        if (FAILED(hr))
            return static_cast<int32_t>(hr);
        auto* logged = new LoggedEnumerator(inner, releases);
        // A successful query adds the caller's reference, and the release after it drops the
        // creator's, leaving exactly one. If the query fails, that release destroys the wrapper
        // together with the inner enumerator.
        const HRESULT answer = logged->QueryInterface(iid, out);
        logged->Release();
        return static_cast<int32_t>(answer);
    });

    make();   // keeps the enumerator of its arrival notifications
    bool inputOk = false, outputOk = false;
    EXPECT_TRUE(check(inputOk, outputOk));
    // Two searches, one per direction, each letting go of its enumerator while the collection is
    // still held. The traverser's own enumerator is missing from the list because it is still
    // alive.
    EXPECT_EQ(releases, (std::vector<std::string>{"enumerator", "collection", "enumerator", "collection"}));

    releases.clear();
    // With both render endpoints removed the output search gets an empty collection, while the
    // input is still found and keeps the answer true.
    sim::removeEndpoint(sim::kTessarilRenderEndpointId);
    sim::removeEndpoint(sim::kOtherRenderEndpointId);
    EXPECT_TRUE(check(inputOk, outputOk)) << "an empty collection is a search too";
    EXPECT_EQ(releases, (std::vector<std::string>{"enumerator", "collection", "enumerator", "collection"}));
    // Releasing the traverser's enumerator writes to the local log. TearDown would do so only
    // after the log had been destroyed.
    traverser.reset();
}

TEST_F(EndpointBackEnd, ChangesByAnyProgramReachListenersOnTheMessageThread)
{
    auto& t = make();
    CountingListener listener;
    t.addChangeListener(&listener);
    bool inputOk = false, outputOk = false;
    ASSERT_TRUE(check(inputOk, outputOk));

    sim::setTessarilLevel(false, 0.2f);   // another program
    // The change comes in on another thread, so the listener hears of it only after the loop has
    // run.
    EXPECT_TRUE(pumpUntil([&] { return listener.calls > 0; }));
    EXPECT_EQ(listener.offMessageThread, 0);
    EXPECT_EQ(listener.lastSource, &t);
    bool mute = false;
    EXPECT_FLOAT_EQ(t.getOutputLevel(&mute), 0.2f);

    // Taken as a baseline, because one change may lead to more than one call.
    int before = listener.calls;
    EXPECT_TRUE(t.setInputLevel(0.6f, true));   // our own change fires too
    EXPECT_TRUE(pumpUntil([&] { return listener.calls > before; }));

    // A change of an unrelated endpoint says nothing.
    sim::flushNotifications();
    // Delivers what is left of the traverser's own changes, so the next baseline is stable and a
    // further call could only come from the unrelated endpoint.
    pumpFor(50);
    before = listener.calls;
    sim::setEndpointVolume(sim::kOtherRenderEndpointId, 0.9f);
    sim::flushNotifications();
    pumpFor(50);
    EXPECT_EQ(listener.calls, before);
    EXPECT_EQ(listener.offMessageThread, 0);
    // The traverser lives until TearDown, but the listener ends with this test body.
    t.removeChangeListener(&listener);
}

TEST_F(EndpointBackEnd, ArrivingEndpointsReachTheDeviceListeners)
{
    auto& t = make();
    // Notifications the machine still had queued from its set-up are not
    // arrivals of this test.
    sim::flushNotifications();
    pumpFor(50);
    CountingListener arrivals;
    // These listeners are separate from the change listeners and are called for arriving
    // endpoints.
    t.deviceListeners.add(&arrivals);

    sim::unplugTessaril();   // a state other than active queues nothing
    sim::flushNotifications();
    pumpFor(50);
    EXPECT_EQ(arrivals.calls, 0);

    sim::plugTessaril();     // both endpoints become active
    // Waits for exactly 2, one per endpoint. A third call would leave the condition false and end
    // in the timeout.
    EXPECT_TRUE(pumpUntil([&] { return arrivals.calls == 2; }));
    EXPECT_EQ(arrivals.lastSource, &t);
    EXPECT_EQ(arrivals.offMessageThread, 0);

    sim::addEndpoint({"new-one", "Monitor (Corvane TESSARIL)", eRender, DEVICE_STATE_ACTIVE, 1.0f, false});
    sim::addEndpoint({"new-two", "Monitor (Onboard HD Audio)", eRender, DEVICE_STATE_ACTIVE, 1.0f, false});
    sim::removeEndpoint(sim::kOtherCaptureEndpointId);
    // Only the first new endpoint carries the device name. The second has another name and the
    // removal is no arrival, so the count rises from 2 to 3.
    EXPECT_TRUE(pumpUntil([&] { return arrivals.calls == 3; }));
    sim::flushNotifications();
    // Gives a late extra call the chance to appear before the count is checked again.
    pumpFor(50);
    EXPECT_EQ(arrivals.calls, 3);
    t.deviceListeners.clear();
}

TEST(EndpointBackEndDirect, QueuedArrivalsAreExaminedInOrderInOneUpdate)
{
    // There is no fixture here, so the test clears the simulated machine itself, at the start and
    // again at the end.
    sim::reset();
    sim::setOperatingSystemType(0x4106);   // the traverser only serves as owner
    sim::addEndpoint({"one", "In (Corvane TESSARIL)", eCapture, DEVICE_STATE_ACTIVE, 1.0f, false});
    sim::addEndpoint({"two", "Other", eCapture, DEVICE_STATE_ACTIVE, 1.0f, false});
    sim::addEndpoint({"three", "Out (Corvane TESSARIL)", eRender, DEVICE_STATE_ACTIVE, 1.0f, false});
    // Delivers the notifications of the set-up before the object under test exists, so its queue
    // starts empty.
    sim::flushNotifications();
    {
        volume::Traverser owner(kDevice);
        // Declared after its owner and therefore destroyed before it, so the owner pointer stays
        // valid throughout.
        volume::VistaImpl impl(&owner, kDevice);
        // Each call sees what is still queued behind the id being examined.
        struct Recorder : juce::ChangeListener {
            explicit Recorder(volume::VistaImpl& i) : impl(i) {}
            void changeListenerCallback(juce::ChangeBroadcaster*) override
            {
                ++calls;
                // The id being examined has already left the queue when the listeners run, so this
                // records only the later ones.
                stillQueued.push_back(impl.pendingDeviceIds.joinIntoString(",").toStdString());
            }
            volume::VistaImpl& impl;
            int calls = 0;
            std::vector<std::string> stillQueued;
        } recorder(impl);
        owner.deviceListeners.add(&recorder);

        // The callbacks are invoked directly on this thread and no message loop runs, so the queue
        // stays as it is until handleAsyncUpdate() is called by hand.
        impl.OnDeviceAdded(WSTR("one"));
        impl.OnDeviceStateChanged(WSTR("two"), DEVICE_STATE_ACTIVE);
        impl.OnDeviceStateChanged(WSTR("three"), DEVICE_STATE_UNPLUGGED);
        impl.OnDeviceAdded(WSTR("missing"));
        impl.OnDeviceAdded(WSTR("three"));
        // "three" appears once, from its later arrival, because the unplugged state queued
        // nothing. "missing" is queued too, so existence is not checked at this point.
        EXPECT_EQ(impl.pendingDeviceIds, juce::StringArray({"one", "two", "missing", "three"}));
        EXPECT_EQ(impl.OnDeviceRemoved(WSTR("one")), S_OK);
        EXPECT_EQ(impl.OnDefaultDeviceChanged(eRender, eConsole, WSTR("one")), S_OK);
        EXPECT_EQ(impl.OnPropertyValueChanged(WSTR("one"), PROPERTYKEY{}), S_OK);
        // Removal, a new default device and a property change answer S_OK without queuing
        // anything.
        EXPECT_EQ(impl.pendingDeviceIds.size(), 4);

        sim::injectFailure("CoCreateInstance", static_cast<uint32_t>(E_OUTOFMEMORY));
        // Without an enumerator no id can be looked up, so none is taken from the queue.
        impl.handleAsyncUpdate();
        EXPECT_EQ(impl.pendingDeviceIds.size(), 4) << "kept for the next update";
        EXPECT_EQ(recorder.calls, 0);

        impl.handleAsyncUpdate();
        EXPECT_TRUE(impl.pendingDeviceIds.isEmpty());
        // "one" and "three" carry the device name. "two" has another name and "missing" matches no
        // endpoint, so both are used up without a call.
        EXPECT_EQ(recorder.calls, 2);
        // "one" is examined first, with the later arrivals still waiting; "three" last.
        EXPECT_EQ(recorder.stillQueued, (std::vector<std::string>{"two,missing,three", ""}));
        // The recorder is destroyed before its owner, so it must not stay in the list.
        owner.deviceListeners.clear();
    }
    EXPECT_EQ(sim::liveCoreAudioObjects(), 0u);
    EXPECT_EQ(sim::notificationClientCount(), 0u);
    sim::reset();
}

TEST(EndpointBackEndDirect, IsItsOwnCallbackObjectWithoutReferenceCounting)
{
    sim::reset();
    sim::setOperatingSystemType(0x4106);
    volume::Traverser owner(kDevice);
    {
        volume::VistaImpl impl(&owner, kDevice);
        // The object has two COM base classes, whose pointers can differ in address. The
        // comparisons below therefore use the converted pointers and not the address of the
        // object.
        IAudioEndpointVolumeCallback* asCallback = &impl;
        IMMNotificationClient* asClient = &impl;
        void* out = &impl;
        EXPECT_EQ(impl.QueryInterface(__uuidof(IUnknown), &out), S_OK);
        // IUnknown is answered with the volume callback base, which gives the object one fixed
        // identity pointer.
        EXPECT_EQ(out, static_cast<void*>(asCallback));
        EXPECT_EQ(asClient->QueryInterface(__uuidof(IAudioEndpointVolumeCallback), &out), S_OK);
        EXPECT_EQ(out, static_cast<void*>(asCallback));
        EXPECT_EQ(asCallback->QueryInterface(__uuidof(IMMNotificationClient), &out), S_OK);
        EXPECT_EQ(out, static_cast<void*>(asClient));
        const IID others[] = {__uuidof(IAudioEndpointVolume), __uuidof(IMMDevice), IID_IClassFactory};
        for (auto& iid : others) {
            // Set to a non-null value again each time, so that the null below must come from the
            // refused query.
            out = &impl;
            EXPECT_EQ(impl.QueryInterface(iid, &out), E_NOINTERFACE);
            EXPECT_EQ(out, nullptr);
        }
        // The count stays at 0 and a release deletes nothing. The owner decides the lifetime, here
        // simply the enclosing block.
        EXPECT_EQ(asCallback->AddRef(), 0u);
        EXPECT_EQ(asClient->Release(), 0u);
    }
    // The owner is still alive at this point, so with this system type it holds no Core Audio
    // object of its own.
    EXPECT_EQ(sim::liveCoreAudioObjects(), 0u);
    sim::reset();
}

TEST_F(EndpointBackEnd, DestructionWhileNotificationsArriveIsSafe)
{
    std::atomic<bool> stop{false};
    // Changes levels in alternating directions and toggles the mute without pause, so that
    // notifications are likely to be under way whenever a traverser is destroyed.
    std::thread otherProgram([&] {
        for (int i = 0; !stop; ++i) {
            sim::setTessarilLevel(i % 2 == 0, (i % 100) / 100.0f);
            sim::setTessarilMute(false, i % 3 == 0);
            std::this_thread::yield();
        }
    });
    // Outlives every traverser made in the loop, so it never has to be removed from one.
    CountingListener listener;
    for (int round = 0; round < 30; ++round) {
        auto& t = make();
        t.addChangeListener(&listener);
        bool inputOk = false, outputOk = false;
        t.checkAvailability(inputOk, outputOk);
        // Long enough for some changes to be delivered, while others are still queued when the
        // traverser goes.
        pumpFor(2);
        traverser.reset();   // unregisters while the notification thread is busy
    }
    stop = true;
    // Joined before the flush, so that no new change can follow it, and before the flag used by
    // the thread goes out of scope.
    otherProgram.join();
    sim::flushNotifications();
    pumpFor(20);
    // The number of calls depends on timing, so only the thread they arrived on is checked. Object
    // and registration counts follow in TearDown.
    EXPECT_EQ(listener.offMessageThread, 0);
}

} // namespace
