// The machine clock: real time, scaled or manual; the device event timeline
// and the thread that runs it.
#include "sim/clock_model.h"

#include "sim/hooks.h"
#include "sim/machine.h"
#include "standin/internal.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace sim {
namespace {

using Steady = std::chrono::steady_clock;

// GetTickCount after reset, like a machine up for about three hours.
constexpr int64_t kDefaultTickBaseMs = 10'000'000;

// Machine time is anchorUs plus the scaled real time since anchorReal, or plain anchorUs in manual
// mode. Each event sits in both maps, which must change together. Whoever needs both advancing and
// lock takes advancing first.
struct ClockState {
    std::mutex lock;                   // everything below
    std::condition_variable changed;   // events or the mode changed
    ClockMode mode = ClockMode::RealTime;
    double scale = 1.0;
    Steady::time_point anchorReal = Steady::now();
    uint64_t anchorUs = 0;             // machine time at anchorReal; the time itself in manual mode
    // Added to machine time for the tick count; signed, because a small time base set late makes
    // it negative.
    int64_t tickBaseUs = kDefaultTickBaseMs * 1000;
    std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> events;   // by (time, id)
    std::map<uint64_t, uint64_t> eventTimes;                                // id -> time
    uint64_t nextId = 1;
    bool threadStarted = false;
    bool stopping = false;
    std::thread thread;
    std::mutex advancing;              // one advance at a time (manual mode)
    std::vector<std::function<void(uint64_t)>> moveHooks;   // registered at start-up only
};

// Never destroyed: threads may still read the clock while the process exits.
ClockState& state()
{
    static ClockState* s = new ClockState;
    return *s;
}

// The caller holds the lock. With anchorUs 1000, scale 2 and 500 real microseconds gone, the
// result is 2000.
uint64_t nowLocked(const ClockState& s)
{
    if (s.mode == ClockMode::Manual)
        return s.anchorUs;
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - s.anchorReal).count();
    if (elapsed < 0)
        elapsed = 0;
    return s.anchorUs + static_cast<uint64_t>(static_cast<double>(elapsed) * s.scale);
}

Steady::time_point realTimeOf(const ClockState& s, uint64_t atUs)
{
    if (atUs <= s.anchorUs)
        return s.anchorReal;
    // The inverse of nowLocked, for timed waits. The cap keeps the conversion and the time point
    // in range. The extra microsecond rounds up: 3001 ahead at scale 2 is 1500.5, so waiting 1500
    // would wake too early and 1501 is enough.
    double realUs = static_cast<double>(atUs - s.anchorUs) / s.scale;
    if (realUs > 1e15)
        realUs = 1e15;
    return s.anchorReal + std::chrono::microseconds(static_cast<int64_t>(realUs) + 1);
}

void reanchor(ClockState& s)
{
    // Must run before the mode or scale changes, since nowLocked still needs the old ones. Time
    // then goes on from the same value without a jump.
    s.anchorUs = nowLocked(s);
    s.anchorReal = Steady::now();
}

// Every waiter looks at the clock again.
void notifyWaiters()
{
    // Call without the clock lock: waitForChange takes that lock while its caller holds the wait
    // lock, so the opposite order could deadlock. Taking and dropping the wait lock ensures that a
    // waiter which has just read the old time is already blocked when the notification comes.
    state().changed.notify_all();
    { std::lock_guard<std::mutex> g(detail::waitLock()); }
    detail::waitChanged().notify_all();
}

void setMode(ClockMode mode, double scale)
{
    ClockState& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        reanchor(s);
        s.mode = mode;
        s.scale = scale;
    }
    notifyWaiters();
}

void runClockThread()
{
    ClockState& s = state();
    std::unique_lock<std::mutex> lk(s.lock);
    for (;;) {
        if (s.stopping)
            return;
        // In manual mode advanceTo runs the events, so this thread sleeps until the mode changes.
        if (s.mode == ClockMode::Manual || s.events.empty()) {
            s.changed.wait(lk);
            continue;
        }
        auto first = s.events.begin();
        const uint64_t at = first->first.first;
        if (nowLocked(s) < at) {
            // Wakes early when an event is added or the mode changes; the loop then picks the
            // earliest event anew.
            s.changed.wait_until(lk, realTimeOf(s, at));
            continue;
        }
        // The event leaves both maps before it runs, so cancelling it from now on has no effect.
        // The lock is dropped so that the action can itself schedule, cancel or read the clock.
        std::function<void()> action = std::move(first->second);
        s.eventTimes.erase(first->first.second);
        s.events.erase(first);
        lk.unlock();
        action();
        lk.lock();
    }
}

// Runs at process exit and waits for an action still in progress.
void stopClockThread()
{
    ClockState& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.stopping = true;
    }
    s.changed.notify_all();
    if (s.thread.joinable())
        s.thread.join();
}

// Manual mode: runs the events up to `target` in order, moving the clock to
// each one's time, then to the target. The move hooks bring the devices'
// data up to a moment before the clock shows it: no thread, waiting or
// running, can read the new time while a device is still catching up to it.
void advanceTo(uint64_t target)
{
    // The caller holds advancing, also while actions run, so an action must not advance the clock
    // or sleep in manual mode. Example: at time 0 with events at 1000 and 3000 and target 2000,
    // the first round moves to 1000 and runs that event, the second moves to 2000, finds nothing
    // due and ends.
    ClockState& s = state();
    for (;;) {
        uint64_t next = 0;
        {
            std::lock_guard<std::mutex> g(s.lock);
            if (s.mode != ClockMode::Manual)
                return;
            auto first = s.events.begin();
            next = first == s.events.end() || first->first.first > target ? target : first->first.first;
            if (next < s.anchorUs)
                next = s.anchorUs;
            // 0 marks a round without movement: the hooks are skipped, but events already due
            // still run.
            if (next == s.anchorUs)
                next = 0;   // the clock stays
        }
        // Called without the clock lock, so hooks may read the clock, which still shows the old
        // time.
        if (next != 0)
            for (auto& hook : s.moveHooks)
                hook(next);
        std::function<void()> action;
        bool done = false;
        {
            std::lock_guard<std::mutex> g(s.lock);
            if (s.mode != ClockMode::Manual)
                return;
            if (s.anchorUs < next)
                s.anchorUs = next;
            // The earliest event due now, also one scheduled while the hooks ran.
            auto first = s.events.begin();
            if (first != s.events.end() && first->first.first <= s.anchorUs) {
                action = std::move(first->second);
                s.eventTimes.erase(first->first.second);
                s.events.erase(first);
            } else {
                // Not yet done when the event aimed at was cancelled meanwhile; the loop then
                // looks for the next one.
                done = s.anchorUs >= target;
            }
        }
        notifyWaiters();
        if (action)
            action();
        else if (done)
            return;
    }
}

// Machine time runs on across a reset; tickBaseUs is what brings the tick count back to its
// default. Pending events are dropped, and the clock thread stays for later ones.
const bool registered = addResetHook([] {
    ClockState& s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        reanchor(s);
        s.mode = ClockMode::RealTime;
        s.scale = 1.0;
        s.events.clear();
        s.eventTimes.clear();
        s.tickBaseUs = kDefaultTickBaseMs * 1000 - static_cast<int64_t>(s.anchorUs);
    }
    notifyWaiters();
});

} // namespace

void setClockRealTime() { setMode(ClockMode::RealTime, 1.0); }

void setClockScale(double factor)
{
    // Written this way round to refuse NaN as well as zero and negative factors.
    if (!(factor > 0))
        return;
    setMode(factor == 1.0 ? ClockMode::RealTime : ClockMode::Scaled, factor);
}

void setClockManual() { setMode(ClockMode::Manual, 1.0); }

ClockMode clockMode()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().mode;
}

double clockScale()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().scale;
}

void advanceClock(uint32_t milliseconds) { advanceClockMicroseconds(uint64_t(milliseconds) * 1000); }

void advanceClockMicroseconds(uint64_t microseconds)
{
    // Read before waiting for advancing, so advances called at the same moment overlap and do not
    // add up. In the other modes advanceTo returns without doing anything.
    const uint64_t target = detail::nowUs() + microseconds;
    std::lock_guard<std::mutex> g(state().advancing);
    advanceTo(target);
}

uint64_t clockMicroseconds() { return detail::nowUs(); }

void setTimeBase(uint32_t milliseconds)
{
    ClockState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // With machine time at 5 s, a base of 2000 ms gives -3,000,000; the tick count reads 2000 now
    // and grows from there.
    s.tickBaseUs = int64_t(milliseconds) * 1000 - static_cast<int64_t>(nowLocked(s));
}

namespace detail {

uint64_t nowUs()
{
    ClockState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return nowLocked(s);
}

uint64_t tickCountMs()
{
    ClockState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<uint64_t>(static_cast<int64_t>(nowLocked(s)) + s.tickBaseUs) / 1000;
}

// Enter with lk held on the wait lock. True means the deadline has passed; false means something
// changed or the wait woke by chance, so the caller checks its condition and calls again.
bool waitForChange(std::unique_lock<std::mutex>& lk, uint64_t deadlineUs)
{
    if (deadlineUs == NoDeadline) {
        waitChanged().wait(lk);
        return false;
    }
    bool manual;
    Steady::time_point real;
    {
        ClockState& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        if (nowLocked(s) >= deadlineUs)
            return true;
        manual = s.mode == ClockMode::Manual;
        real = realTimeOf(s, deadlineUs);
    }
    // Real time says nothing about a manual deadline; the notification from advanceTo ends this
    // wait.
    if (manual)
        waitChanged().wait(lk);
    else
        waitChanged().wait_until(lk, real);
    return nowUs() >= deadlineUs;
}

void sleepFor(uint32_t milliseconds)
{
    ClockState& s = state();
    std::unique_lock<std::mutex> lk(s.lock);
    if (s.mode == ClockMode::Manual) {
        // Sleeping in manual mode moves the clock itself. A zero sleep moves it by
        // ManualYieldMicroseconds, while in the other modes it just yields.
        const uint64_t target = nowLocked(s) + (milliseconds == 0 ? ManualYieldMicroseconds : milliseconds * 1000ull);
        lk.unlock();
        std::this_thread::yield();
        std::lock_guard<std::mutex> g(s.advancing);
        advanceTo(target);
        return;
    }
    if (milliseconds == 0) {
        lk.unlock();
        std::this_thread::yield();
        return;
    }
    const uint64_t deadline = nowLocked(s) + milliseconds * 1000ull;
    while (nowLocked(s) < deadline) {
        if (s.mode == ClockMode::Manual) {   // switched while asleep: the rest is spent at once
            // advanceTo takes the clock lock itself, so it must be free here.
            lk.unlock();
            std::lock_guard<std::mutex> g(s.advancing);
            advanceTo(deadline);
            return;
        }
        s.changed.wait_until(lk, realTimeOf(s, deadline));
    }
}

uint64_t scheduleEvent(uint64_t atUs, std::function<void()> action)
{
    ClockState& s = state();
    uint64_t id;
    {
        std::lock_guard<std::mutex> g(s.lock);
        id = s.nextId++;
        // Ids grow from 1, so events for the same time run in the order they were scheduled. A
        // time already past is due at once, or at the next advance in manual mode.
        s.events.emplace(std::make_pair(atUs, id), std::move(action));
        s.eventTimes[id] = atUs;
        if (!s.threadStarted) {
            s.threadStarted = true;
            s.thread = std::thread(runClockThread);
            // The thread starts with the first event ever scheduled and is joined at exit.
            std::atexit(stopClockThread);
        }
    }
    s.changed.notify_all();
    return id;
}

uint64_t nextEventMicroseconds()
{
    ClockState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.events.empty() ? NoDeadline : s.events.begin()->first.first;
}

void addClockMoveHook(std::function<void(uint64_t)> hook)
{
    ClockState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.moveHooks.push_back(std::move(hook));
}

void cancelEvent(uint64_t id)
{
    ClockState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.eventTimes.find(id);
    if (it == s.eventTimes.end())
        return;
    // The stored time rebuilds the key of the main map. An unknown id, or one whose event has
    // started, was passed over above.
    s.events.erase(std::make_pair(it->second, id));
    s.eventTimes.erase(it);
}

} // namespace detail
} // namespace sim
