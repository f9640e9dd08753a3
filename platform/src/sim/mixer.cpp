// The simulated machine's WinMM mixers: their lines, controls and values.
#include "sim/mixer_model.h"
#include "sim/hooks.h"

#include <algorithm>

namespace sim {
namespace detail {

MixerTable& mixerTable()
{
    static MixerTable t;
    return t;
}

} // namespace detail

namespace {

using namespace detail;

MixerTable& table() { return mixerTable(); }

const bool registered = addResetHook([] {
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    t.mixers.clear();
    t.handles.clear();
    t.nextKey = 1;
});

} // namespace

int addMixer(const MixerDef& desc)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    auto m = std::make_shared<Mixer>();
    m->key = t.nextKey++;
    m->name = desc.name.substr(0, MAXPNAMELEN - 1);
    DWORD controlId = 1;
    DWORD dest = 0, src = 0;
    for (auto& ls : desc.lines) {
        Line l;
        bool source = ls.componentType >= MIXERLINE_COMPONENTTYPE_SRC_FIRST;
        l.id = source ? ((src++ + 1) << 16) : dest++;
        l.componentType = ls.componentType;
        l.name = ls.name;
        for (auto& cs : ls.controls) l.controls.push_back({controlId++, cs});
        m->lines.push_back(std::move(l));
    }
    t.mixers.push_back(m);
    return m->key;
}

void removeMixer(int key)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    t.mixers.erase(std::remove_if(t.mixers.begin(), t.mixers.end(),
                                  [&](const std::shared_ptr<Mixer>& m) { return m->key == key; }),
                   t.mixers.end());
}

int mixerIdOf(int key)
{
    auto& t = table();
    std::lock_guard<std::recursive_mutex> g(t.lock);
    for (size_t i = 0; i < t.mixers.size(); ++i)
        if (t.mixers[i]->key == key) return static_cast<int>(i);
    return -1;
}

static Control* controlByTypes(int key, DWORD componentType, DWORD controlType)
{
    for (auto& m : table().mixers) {
        if (m->key != key) continue;
        for (auto& l : m->lines) {
            if (l.componentType != componentType) continue;
            for (auto& c : l.controls)
                if (c.desc.type == controlType) return &c;
            return nullptr;
        }
    }
    return nullptr;
}

bool mixerControlValue(int key, DWORD componentType, DWORD controlType, DWORD* value)
{
    std::lock_guard<std::recursive_mutex> g(table().lock);
    Control* c = controlByTypes(key, componentType, controlType);
    if (c == nullptr) return false;
    *value = valueOf(*c);
    return true;
}

bool setMixerControlValue(int key, DWORD componentType, DWORD controlType, DWORD value)
{
    std::lock_guard<std::recursive_mutex> g(table().lock);
    Control* c = controlByTypes(key, componentType, controlType);
    if (c == nullptr) return false;
    if (c->desc.set) c->desc.set(value);
    else c->desc.value = value;
    return true;
}

size_t openMixerCount()
{
    std::lock_guard<std::recursive_mutex> g(table().lock);
    return table().handles.size();
}

} // namespace sim
