/*
 * Chooses the endpoint or the mixer back-end once, at construction, and forwards each level
 * request to it with the direction as a flag. An unknown system code leads to the mixer.
 */
#include "level_access/Traverser.h"

#include "level_access/DefaultImpl.h"
#include "level_access/OsType.h"
#include "level_access/VistaImpl.h"

namespace volume {

Traverser::Traverser(const juce::String& deviceName)
    : impl(nullptr)
{
    if (usesEndpointBackEnd(getOperatingSystemType()))
        impl = new VistaImpl(this, deviceName);
    else
        impl = new DefaultImpl(deviceName);
}

Traverser::~Traverser()
{
    // The back-end goes first: the endpoint back-end unregisters its
    // notifications there, before anything they reach is destroyed.
    delete impl;
    impl = nullptr;
}

bool Traverser::checkAvailability(bool& inputOk, bool& outputOk)
{
    // Both directions are asked before the results are combined, so both out parameters are
    // written; with the endpoint back-end each question also renews that direction's cached
    // interface.
    outputOk = impl->isAvailable(false);
    inputOk = impl->isAvailable(true);
    return inputOk || outputOk;
}

bool Traverser::setInputLevel(float level, bool mute)
{
    return impl->setLevel(level, mute, true);
}

bool Traverser::setOutputLevel(float level, bool mute)
{
    return impl->setLevel(level, mute, false);
}

float Traverser::getInputLevel(bool* mute)
{
    return impl->getLevel(mute, true);
}

float Traverser::getOutputLevel(bool* mute)
{
    return impl->getLevel(mute, false);
}

} // namespace volume
