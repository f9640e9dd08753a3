// Internal to the stand-in: each part of the simulated machine (handles,
// registry, devices ...) registers what sim::reset() must put back.
#pragma once
#include <functional>
#include <string>

namespace sim {
// Registers a hook; call from a static initialiser of the part's unit:
//   static const bool registered = sim::addResetHook([] { ... });
bool addResetHook(std::function<void()> hook);
// Runs after every reset hook: for parts that put something back into
// another part's emptied table (a COM class the system always has).
bool addAfterResetHook(std::function<void()> hook);
void runResetHooks();
void appendDebugOutput(const std::string& text);
} // namespace sim
