// Fault sweep on the simulated machine: a scenario runs once as it is, with
// the stand-in's call log on; then once per platform call it made, with that
// one call (the n-th call of its function) failing. Every run must end with
// a defined outcome, give back everything it took from the machine (handles
// of every kind, threads, committed and locked memory, device information
// sets, mixers, Core Audio objects and callbacks, windows) and must not hang;
// ASan and UBSan watch for anything written outside its buffers.
//
// A scenario names what it does in a few lambdas; adding one is a few lines:
//
//   fault_sweep::Scenario s;
//   s.prepare = [] { /* fresh machine and module state */ };
//   s.run = [] { /* the calls */ return std::string("outcome"); };
//   s.defined = [](const std::string& outcome) { return /* acceptable */; };
//   fault_sweep::Report r = fault_sweep::sweep(s);
#pragma once

#include "fault_sweep_sample.h"
#include "platform/winapi.h"
#include "sim/coreaudio.h"
#include "sim/devices.h"
#include "sim/machine.h"
#include "sim/mixer.h"
#include "sim/objects.h"
#include "sim/user.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fault_sweep {

// What the simulated machine holds for a program, and must get back.
struct Holdings {
    std::map<std::string, size_t> handles;   // by kind: "event", "thread", "file", "key" ...
    size_t threads = 0;
    size_t reservedBytes = 0;
    size_t committedBytes = 0;
    size_t lockedBytes = 0;
    size_t deviceInfoSets = 0;
    size_t mixers = 0;
    size_t coreAudioObjects = 0;
    size_t volumeCallbacks = 0;
    size_t notificationClients = 0;
    size_t windows = 0;

    bool operator==(const Holdings& o) const
    {
        return handles == o.handles && threads == o.threads && reservedBytes == o.reservedBytes
               && committedBytes == o.committedBytes
               && lockedBytes == o.lockedBytes && deviceInfoSets == o.deviceInfoSets && mixers == o.mixers
               && coreAudioObjects == o.coreAudioObjects && volumeCallbacks == o.volumeCallbacks
               && notificationClients == o.notificationClients && windows == o.windows;
    }
    bool operator!=(const Holdings& o) const { return !(*this == o); }

    std::string describe() const
    {
        std::ostringstream out;
        out << "handles {";
        for (auto& h : handles)
            out << " " << h.first << "=" << h.second;
        out << " } threads=" << threads << " reserved=" << reservedBytes << " committed=" << committedBytes << " locked=" << lockedBytes
            << " deviceInfoSets=" << deviceInfoSets << " mixers=" << mixers << " coreAudio=" << coreAudioObjects
            << " volumeCallbacks=" << volumeCallbacks << " notificationClients=" << notificationClients
            << " windows=" << windows;
        return out.str();
    }
};

inline Holdings holdings()
{
    Holdings h;
    for (const char* kind : {"event", "thread", "file", "key", "mutex", "semaphore", "timer", "ks-pin", "process"}) {
        size_t n = sim::openHandleCount(kind);
        if (n != 0)
            h.handles[kind] = n;
    }
    size_t known = 0;
    for (auto& k : h.handles)
        known += k.second;
    if (sim::openHandleCount() != known)
        h.handles["other"] = sim::openHandleCount() - known;
    h.threads = sim::runningThreadCount();
    h.reservedBytes = sim::virtualReservedBytes();
    h.committedBytes = sim::virtualCommittedBytes();
    h.lockedBytes = sim::virtualLockedBytes();
    h.deviceInfoSets = sim::openDeviceInfoSetCount();
    h.mixers = sim::openMixerCount();
    h.coreAudioObjects = sim::liveCoreAudioObjects();
    h.volumeCallbacks = sim::volumeCallbackCount();
    h.notificationClients = sim::notificationClientCount();
    h.windows = sim::windowCount();
    return h;
}

// The failure a swept platform function gives: its own failure code (a Win32
// error, an HRESULT, an MMRESULT ...). Core Audio methods ("Interface::Method")
// fail with E_FAIL.
constexpr uint32_t ErrorNoSuchDevice = 433;        // ERROR_NO_SUCH_DEVICE
constexpr uint32_t ErrorWorkingSetQuota = 1453;    // ERROR_WORKING_SET_QUOTA

inline const std::map<std::string, uint32_t>& failureCodes()
{
    static const std::map<std::string, uint32_t> codes = {
        // Registry: a key or value the user may not touch.
        {"RegOpenKeyExA", ERROR_ACCESS_DENIED},
        {"RegOpenKeyExW", ERROR_ACCESS_DENIED},
        {"RegCreateKeyExA", ERROR_ACCESS_DENIED},
        {"RegCreateKeyExW", ERROR_ACCESS_DENIED},
        {"RegQueryValueExA", ERROR_ACCESS_DENIED},
        {"RegQueryValueExW", ERROR_ACCESS_DENIED},
        {"RegSetValueExA", ERROR_ACCESS_DENIED},
        {"RegSetValueExW", ERROR_ACCESS_DENIED},
        {"RegDeleteKeyA", ERROR_ACCESS_DENIED},
        {"RegDeleteKeyW", ERROR_ACCESS_DENIED},
        {"RegDeleteValueA", ERROR_ACCESS_DENIED},
        {"RegDeleteValueW", ERROR_ACCESS_DENIED},
        {"RegFlushKey", ERROR_ACCESS_DENIED},
        // SetupAPI: out of memory, or a device that went away meanwhile.
        {"SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY},
        {"SetupDiGetClassDevsW", ERROR_NOT_ENOUGH_MEMORY},
        {"SetupDiEnumDeviceInfo", ERROR_NOT_ENOUGH_MEMORY},
        {"SetupDiEnumDeviceInterfaces", ERROR_NOT_ENOUGH_MEMORY},
        {"SetupDiGetDeviceInterfaceDetailA", ErrorNoSuchDevice},
        {"SetupDiGetDeviceInterfaceDetailW", ErrorNoSuchDevice},
        {"SetupDiGetDeviceRegistryPropertyA", ERROR_INVALID_DATA},
        {"SetupDiGetDeviceRegistryPropertyW", ERROR_INVALID_DATA},
        {"SetupDiGetDeviceInterfaceAlias", ErrorNoSuchDevice},
        {"SetupDiOpenDeviceInterfaceRegKey", ERROR_ACCESS_DENIED},
        // Files and devices.
        {"CreateFileA", ERROR_SHARING_VIOLATION},
        {"CreateFileW", ERROR_SHARING_VIOLATION},
        {"IOCTL_KS_PROPERTY", ERROR_GEN_FAILURE},
        {"KsCreatePin", ERROR_NOT_SUPPORTED},
        // Threads, events, windows, memory, modules, messages.
        {"CreateThread", ERROR_NOT_ENOUGH_MEMORY},
        {"CreateEventA", ERROR_NOT_ENOUGH_MEMORY},
        {"CreateEventW", ERROR_NOT_ENOUGH_MEMORY},
        {"RegisterClassExA", ERROR_NOT_ENOUGH_MEMORY},
        {"CreateWindowExA", ERROR_NOT_ENOUGH_MEMORY},
        {"VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY},
        {"VirtualLock", ErrorWorkingSetQuota},
        {"LoadLibraryA", ERROR_MOD_NOT_FOUND},
        {"LoadLibraryW", ERROR_MOD_NOT_FOUND},
        {"LoadLibraryExA", ERROR_MOD_NOT_FOUND},
        {"LoadLibraryExW", ERROR_MOD_NOT_FOUND},
        {"PostMessageA", ERROR_NOT_ENOUGH_QUOTA},
        {"PostThreadMessageA", ERROR_NOT_ENOUGH_QUOTA},
        // COM.
        {"CoInitializeEx", static_cast<uint32_t>(E_OUTOFMEMORY)},
        {"CoCreateInstance", static_cast<uint32_t>(E_OUTOFMEMORY)},
        // WinMM mixers.
        {"mixerGetDevCapsA", MMSYSERR_BADDEVICEID},
        {"mixerOpen", MMSYSERR_NOMEM},
        {"mixerGetLineInfoA", MIXERR_INVALLINE},
        {"mixerGetLineControlsA", MIXERR_INVALCONTROL},
        {"mixerGetControlDetailsA", MMSYSERR_ERROR},
        {"mixerSetControlDetails", MMSYSERR_ERROR},
    };
    return codes;
}

inline bool isCoreAudioMethod(const std::string& function) { return function.find("::") != std::string::npos; }

inline bool failureCode(const std::string& function, uint32_t* code)
{
    auto it = failureCodes().find(function);
    if (it != failureCodes().end()) {
        *code = it->second;
        return true;
    }
    if (isCoreAudioMethod(function)) {
        *code = static_cast<uint32_t>(E_FAIL);
        return true;
    }
    return false;
}

// The function name of a call-log line ("RegOpenKeyExA Software\X" ...).
inline std::string functionOf(const std::string& line)
{
    size_t blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(0, blank);
}

// One call of a run: the `occurrence`-th call (from 0) of `function`.
struct CallSite {
    std::string function;
    int occurrence = 0;
    std::string text() const { return function + "#" + std::to_string(occurrence); }
};

struct Scenario {
    std::string name;
    // A fresh machine and module state; not part of what is swept.
    std::function<void()> prepare;
    // The scenario itself; its outcome in a few words (result codes ...).
    std::function<std::string()> run;
    // Whether a run with a failed call ended acceptably.
    std::function<bool(const std::string& outcome)> defined = [](const std::string&) { return true; };
    // What the clean run must give.
    std::function<bool(const std::string& outcome)> cleanOutcome = [](const std::string&) { return true; };
    // Runs after the check of the holdings (optional): tidying for the next run.
    std::function<void()> finish;
    // Functions of the call log that are not failed: calls that give
    // something back (RegCloseKey, CloseHandle ...) and calls without a
    // failure of their own. Any other function of the log that the sweep
    // cannot fail is a finding: it must be added to the failure table or here.
    std::set<std::string> notFailed;
    // Functions whose failure leaves something held by design (a thread
    // that stays running when the request to end it could not be posted):
    // after such a run `giveBack` must return the machine to its start.
    std::set<std::string> keepsOnFailure;
    std::function<void()> giveBack;
    // A run taking longer than this hangs.
    int timeoutMs = 60000;
    // How long the holdings may take to come back after a run (threads that
    // end after the call that stopped them).
    int settleMs = 5000;
};

struct Report {
    std::string scenario;
    std::string cleanOutcome;
    std::vector<CallSite> sites;
    std::map<std::string, size_t> outcomes;   // outcome -> runs
    size_t shareIndex = 0;                    // this process failed the sites of share
    size_t shareCount = 1;                    // shareIndex of shareCount (1: every site)
    bool sampled = false;                     // only a sample of the sites was failed
};

// Aborts the process when the scenario does not come back in time: a hang
// would otherwise only show as the test's own time-out, without the call.
class Watchdog {
public:
    Watchdog(const std::string& what, int timeoutMs)
        : thread_([this, what, timeoutMs] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; })) {
                  std::fprintf(stderr, "fault sweep: HANG in %s\n", what.c_str());
                  std::fflush(stderr);
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

inline Holdings settledHoldings(const Holdings& wanted, int settleMs)
{
    Holdings now = holdings();
    for (int waited = 0; now != wanted && waited < settleMs; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = holdings();
    }
    return now;
}

// A share of the call sites, so that several processes can sweep one
// scenario side by side: FAULT_SWEEP_SHARD="I/N" fails only the sites whose
// index is I modulo N (each process still makes the run without a failed
// call). Without it, or with a malformed value, every site.
struct Shard {
    size_t index = 0;
    size_t count = 1;
};

inline Shard shardFromEnvironment()
{
    Shard shard;
    const char* text = std::getenv("FAULT_SWEEP_SHARD");
    unsigned long index = 0, count = 0;
    char end = 0;
    if (text != nullptr && std::sscanf(text, "%lu/%lu%c", &index, &count, &end) == 2 && count > 0 && index < count) {
        shard.index = index;
        shard.count = count;
    }
    return shard;
}

// Runs the scenario once per call site; findings are reported through
// GoogleTest's non-fatal failures, one per run.
inline Report sweep(const Scenario& s)
{
    const Shard shard = shardFromEnvironment();
    const Sample sample = sampleFromEnvironment();
    Report report;
    report.scenario = s.name;
    report.shareIndex = shard.index;
    report.shareCount = shard.count;
    report.sampled = !sample.all();
    s.prepare();
    const Holdings start = holdings();
    sim::clearCalls();
    {
        Watchdog dog(s.name + " (no call failed)", s.timeoutMs);
        report.cleanOutcome = s.run();
    }
    const std::vector<std::string> log = sim::calls();
    EXPECT_TRUE(s.cleanOutcome(report.cleanOutcome)) << s.name << ": the run without a failed call gave \""
                                                     << report.cleanOutcome << "\"";
    Holdings after = settledHoldings(start, s.settleMs);
    EXPECT_TRUE(start == after) << s.name << " (no call failed) kept something:\n  before " << start.describe()
                            << "\n  after  " << after.describe();
    if (s.finish)
        s.finish();

    std::map<std::string, int> seen;
    std::set<std::string> unclassified;
    for (const std::string& line : log) {
        std::string function = functionOf(line);
        int occurrence = seen[function]++;
        uint32_t code = 0;
        if (s.notFailed.count(function) != 0)
            continue;
        if (!failureCode(function, &code)) {
            unclassified.insert(function);
            continue;
        }
        report.sites.push_back({function, occurrence});
    }
    EXPECT_TRUE(unclassified.empty()) << s.name << ": calls the sweep cannot fail: " << [&] {
        std::string names;
        for (auto& n : unclassified)
            names += " " + n;
        return names;
    }();
    EXPECT_FALSE(report.sites.empty()) << s.name << ": no call to fail";

    const std::vector<bool> inSample = sampledSites(report.sites.size(), sample);
    if (!sample.all())
        std::printf("fault sweep: %s: only a sample of the call sites, FAULT_SWEEP_SAMPLE=%s: %zu of %zu\n",
                    s.name.c_str(), sample.text().c_str(),
                    static_cast<size_t>(std::count(inSample.begin(), inSample.end(), true)), report.sites.size());
    size_t runs = 0;
    for (size_t i = 0; i < report.sites.size(); ++i) {
        if (!inSample[i])
            continue;
        if (i % shard.count != shard.index)
            continue;
        ++runs;
        const CallSite& site = report.sites[i];
        const std::string what = s.name + " with " + site.text() + " failing";
        s.prepare();
        const Holdings before = holdings();
        uint32_t code = 0;
        failureCode(site.function, &code);
        sim::clearCalls();
        sim::injectFailure(site.function, code, site.occurrence);
        std::string outcome;
        {
            Watchdog dog(what, s.timeoutMs);
            outcome = s.run();
        }
        // The run must have reached the call it was meant to fail: a sweep
        // whose runs take other roads proves nothing about those calls.
        EXPECT_EQ(0u, sim::pendingFailureCount()) << what << ": the call was never made";
        EXPECT_TRUE(s.defined(outcome)) << what << ": outcome \"" << outcome << "\"";
        if (s.keepsOnFailure.count(site.function) != 0 && s.giveBack)
            s.giveBack();
        Holdings left = settledHoldings(before, s.settleMs);
        EXPECT_TRUE(before == left) << what << " kept something:\n  before " << before.describe() << "\n  after  "
                                << left.describe();
        ++report.outcomes[outcome];
        if (std::getenv("FAULT_SWEEP_RUNS") != nullptr)
            std::printf("  %s: %s\n", site.text().c_str(), outcome.c_str());
        if (s.finish)
            s.finish();
    }
    std::printf("fault sweep: %s: %zu calls failed one at a time%s, %zu different outcomes\n", s.name.c_str(),
                runs,
                shard.count > 1 ? (" (share " + std::to_string(shard.index + 1) + " of " + std::to_string(shard.count)
                                   + " of " + std::to_string(report.sites.size()) + ")")
                                      .c_str()
                                : "",
                report.outcomes.size());
    if (std::getenv("FAULT_SWEEP_OUTCOMES") != nullptr)
        for (auto& o : report.outcomes)
            std::printf("  %4zu x %s\n", o.second, o.first.c_str());
    return report;
}

// Expects the failed calls to have led to more than one outcome (a sweep
// whose every run ends like the others shows no failure reaching the
// outcome). Only the whole sweep can tell: a share may hold only sites whose
// failure the road absorbs. A share therefore writes its outcomes to the
// folder FAULT_SWEEP_OUTCOMES_DIR names, one file per scenario and share,
// and the check is made across every share's file once all have run
// (tests/platform/fault_sweep_outcomes.cmake). A share without that folder
// says that nothing checked it.
inline void expectSeveralOutcomes(const Report& report)
{
    // A sample may hold a single site, or only sites whose failure the road
    // absorbs: nothing to tell from it.
    if (report.sampled) {
        std::printf("fault sweep: %s: NOT CHECKED whether the failed calls led to several outcomes "
                    "(only a sample of the call sites was failed)\n",
                    report.scenario.c_str());
        return;
    }
    if (report.shareCount == 1) {
        EXPECT_GT(report.outcomes.size(), 1u) << report.scenario << ": every failed call gave the same outcome";
        return;
    }
    const char* dir = std::getenv("FAULT_SWEEP_OUTCOMES_DIR");
    if (dir == nullptr || *dir == 0) {
        std::printf("fault sweep: %s: share %zu of %zu: NOT CHECKED whether the failed calls led to several "
                    "outcomes (no FAULT_SWEEP_OUTCOMES_DIR to leave this share's outcomes in)\n",
                    report.scenario.c_str(), report.shareIndex + 1, report.shareCount);
        return;
    }
    // File name: the scenario's letters and digits, then the share.
    std::string name;
    for (char c : report.scenario)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    const std::string path = std::string(dir) + "/" + name + ".share" + std::to_string(report.shareIndex + 1) + "of"
                             + std::to_string(report.shareCount) + ".txt";
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, file) << report.scenario << ": cannot write " << path;
    // The scenario's name, then one outcome a line, with what would end a
    // line or a CMake list item (or start a bracket) made '_'.
    std::fprintf(file, "%s\n", report.scenario.c_str());
    for (const auto& o : report.outcomes) {
        std::string line = o.first;
        for (char& c : line)
            if (c < ' ' || c == ';' || c == '[' || c == ']' || c == '\\')
                c = '_';
        std::fprintf(file, "%s\n", line.c_str());
    }
    EXPECT_EQ(0, std::fclose(file)) << report.scenario << ": cannot write " << path;
}

} // namespace fault_sweep
