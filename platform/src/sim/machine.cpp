// The simulated machine's control API: fault injection, call log, debugger output.
#include "sim/machine.h"
#include "sim/hooks.h"

#include <deque>
#include <map>
#include <mutex>

namespace sim {
namespace {

// Keeps one shared record of queued faults, logged calls and debug text, along with two lists of
// reset hooks. injectFailure queues a fault under a function name, and takeFailure tells a caller
// whether its present call is to fail. One non-recursive mutex guards the record, and readers get
// copies made under it. reset() empties the record, then runs the hooks that other files have
// registered.
struct Fault { uint32_t result; int skip; };

struct State {
    std::mutex lock;
    std::map<std::string, std::deque<Fault>> faults;
    std::vector<std::string> calls;
    std::vector<std::string> debug;
};

State& state()
{
    static State s;
    return s;
}

} // namespace

void injectFailure(const std::string& function, uint32_t result, int skip)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().faults[function].push_back({result, skip});
}

// Only the front fault of a function's queue counts down; those behind it wait. With skips 1 and 0
// queued, the first call passes, the second takes the first fault and the third takes the other.
bool takeFailure(const std::string& function, uint32_t* result)
{
    std::lock_guard<std::mutex> g(state().lock);
    auto it = state().faults.find(function);
    if (it == state().faults.end() || it->second.empty())
        return false;
    Fault& f = it->second.front();
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (result != nullptr)
        *result = f.result;
    it->second.pop_front();
    return true;
}

size_t pendingFailureCount()
{
    std::lock_guard<std::mutex> g(state().lock);
    size_t n = 0;
    for (auto& f : state().faults)
        n += f.second.size();
    return n;
}

void recordCall(const std::string& function, const std::string& details)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().calls.push_back(details.empty() ? function : function + " " + details);
}

std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().calls;
}

// Takes no lock itself, because calls() locks and returns a copy; holding the mutex here too would
// deadlock. The added space keeps "Open" from matching "OpenEx".
std::vector<std::string> callsOf(const std::string& function)
{
    std::vector<std::string> out;
    for (auto& c : calls())
        if (c == function || c.rfind(function + " ", 0) == 0)
            out.push_back(c);
    return out;
}

void clearCalls()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().calls.clear();
}

std::vector<std::string> debugOutput()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().debug;
}

void clearDebugOutput()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().debug.clear();
}

// Used by OutputDebugStringA/W.
void appendDebugOutput(const std::string& text)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().debug.push_back(text);
}

void reset()
{
    {
        // The inner scope frees the lock before the hooks run, so a hook may use functions that
        // take it.
        std::lock_guard<std::mutex> g(state().lock);
        state().faults.clear();
        state().calls.clear();
        state().debug.clear();
    }
    // Each part of the machine registers a reset hook (see sim/hooks.h).
    runResetHooks();
}

} // namespace sim

namespace sim {
namespace {
// Being a local static, the list exists by its first use, so other files can register from static
// initialisers.
std::vector<std::function<void()>>& resetHooks()
{
    static std::vector<std::function<void()>> hooks;
    return hooks;
}
std::vector<std::function<void()>>& afterResetHooks()
{
    static std::vector<std::function<void()>> hooks;
    return hooks;
}
} // namespace

bool addResetHook(std::function<void()> hook)
{
    resetHooks().push_back(std::move(hook));
    return true;
}

bool addAfterResetHook(std::function<void()> hook)
{
    afterResetHooks().push_back(std::move(hook));
    return true;
}

// Runs the after-reset hooks once the reset hooks are done, each list in registration order.
void runResetHooks()
{
    for (auto& h : resetHooks())
        h();
    for (auto& h : afterResetHooks())
        h();
}
} // namespace sim
