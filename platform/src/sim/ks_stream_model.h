// Pin instances that stream, for the simulated KS filters that create them
// (internal to the platform library).
#pragma once

#include "platform/winapi.h"
#include "sim/ks_streaming.h"
#include "sim/objects.h"

#include <functional>
#include <memory>

namespace sim::detail {

// The object behind a new pin handle. `released` runs once, when the pin is
// closed (its filter then counts one instance fewer).
std::shared_ptr<FileObject> ksNewPinObject(const KsPinKey& key, DWORD access, ULONG dataflow,
                                           const KSPIN_CONNECT* connect, const KsStreamingDef& def,
                                           std::function<void()> released);
// Live instances of a pin take its new streaming description.
void ksUpdatePinDef(const KsPinKey& key, const KsStreamingDef& def);

} // namespace sim::detail
