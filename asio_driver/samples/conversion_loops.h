// The conversion's loops, written once and compiled by each unit that
// includes this file for its own instruction set. Include it inside an
// anonymous namespace after defining the unit's `Taps` (the resampler's
// multiply-adds) and `Interleave` (direct conversion) policies; everything
// here then has internal linkage, so no loop compiled for one instruction
// set can stand in for another's.
//
// Taps must provide:
//   static void Scatter(uint32_t* history, uint32_t first, int32_t sample, const int32_t* c, uint32_t n);
//     history[(first + i) & 63] += tap(sample, c[i]) for i < n
//   static uint32_t Gather(const uint32_t* history, uint32_t first, const int32_t* c, uint32_t n);
//     the wrapping sum of tap(history[(first + i) & 63], c[i]) for i < n
// Interleave must provide:
//   template <uint32_t C> static void Render(const HostSide&, uint32_t firstFrame, uint32_t count, uint8_t* out);
//   template <uint32_t C> static void Capture(const HostSide&, uint32_t firstFrame, uint32_t count, const uint8_t* in);
// (this file provides scalar versions, ScalarRenderRun/ScalarCaptureRun).

constexpr uint32_t LoopHistorySlots = 64;
constexpr uint32_t LoopHistoryMask = LoopHistorySlots - 1;
constexpr uint32_t LoopTableWords = 5427;
constexpr uint32_t LoopHostUnits = 160;
constexpr uint32_t LoopDeviceUnits = 147;

inline int32_t AsSigned(uint32_t v) { return static_cast<int32_t>(v); }

// One tap: the upper 32 bits of the 64-bit product (rounding toward minus
// infinity). With coefficients in 8.24, a 32-bit sample gives a 24-bit-scaled
// term.
inline uint32_t Tap(int32_t sample, int32_t coefficient)
{
    return static_cast<uint32_t>(static_cast<int32_t>((static_cast<int64_t>(sample) * coefficient) >> 32));
}

inline int32_t Saturate24(uint32_t sum)
{
    const int32_t y = AsSigned(sum);
    if (y > 8388607)
        return 8388607;
    if (y < -8388608)
        return -8388608;
    return y;
}

// Host sample (32 bits) to a device container: the low bits are cut.
template <uint32_t C>
inline void StoreHost(uint8_t* out, int32_t s)
{
    const uint32_t u = static_cast<uint32_t>(s);
    if (C == 4) {
        std::memcpy(out, &u, 4);
    } else if (C == 3) {
        out[0] = static_cast<uint8_t>(u >> 8);
        out[1] = static_cast<uint8_t>(u >> 16);
        out[2] = static_cast<uint8_t>(u >> 24);
    } else {
        const uint16_t h = static_cast<uint16_t>(u >> 16);
        std::memcpy(out, &h, 2);
    }
}

// A saturated 24-bit resampler output to a device container.
template <uint32_t C>
inline void StoreResampled(uint8_t* out, int32_t y)
{
    uint32_t u = static_cast<uint32_t>(y);
    if (C == 4) {
        u <<= 8;
        std::memcpy(out, &u, 4);
    } else if (C == 3) {
        out[0] = static_cast<uint8_t>(u);
        out[1] = static_cast<uint8_t>(u >> 8);
        out[2] = static_cast<uint8_t>(u >> 16);
    } else {
        const uint16_t h = static_cast<uint16_t>(u >> 8);
        std::memcpy(out, &h, 2);
    }
}

// A device sample as a host sample, in the top bits.
template <uint32_t C>
inline int32_t LoadDevice(const uint8_t* in)
{
    if (C == 4) {
        uint32_t u;
        std::memcpy(&u, in, 4);
        return AsSigned(u);
    }
    if (C == 3)
        return AsSigned(static_cast<uint32_t>(in[0]) << 8 | static_cast<uint32_t>(in[1]) << 16
                        | static_cast<uint32_t>(in[2]) << 24);
    uint16_t h;
    std::memcpy(&h, in, 2);
    return AsSigned(static_cast<uint32_t>(h) << 16);
}

// ---------------------------------------------------------------------------
// The device cursor

// Up to `want` frames that lie contiguous at the cursor, wrapping a ring
// first when its end is reached; 0 when a packet has no room left.
inline uint32_t TakeFrames(DeviceCursor& d, uint32_t want, uint32_t frameBytes, uint8_t** where)
{
    if (static_cast<size_t>(d.end - d.at) < frameBytes) {
        if (d.wrapTo == nullptr)
            return 0;
        d.at = d.wrapTo;
        ++d.wraps;
    }
    // Mostly the whole request fits; the division (tens of cycles, per call)
    // is left for a packet or ring end that cuts it short.
    const size_t left = static_cast<size_t>(d.end - d.at);
    uint32_t n = want;
    if (frameBytes != 0 && static_cast<uint64_t>(want) * frameBytes > left)
        n = static_cast<uint32_t>(left / frameBytes);
    *where = d.at;
    d.at += static_cast<size_t>(n) * frameBytes;
    d.frames += n;
    return n;
}

inline uint8_t* NextFrame(DeviceCursor& d, uint32_t frameBytes)
{
    uint8_t* where = nullptr;
    return TakeFrames(d, 1, frameBytes, &where) == 1 ? where : nullptr;
}

// ---------------------------------------------------------------------------
// Direct conversion, sample by sample

template <uint32_t C>
void ScalarRenderRun(const HostSide& s, uint32_t firstFrame, uint32_t count, uint8_t* out)
{
    const int32_t* host = s.host + firstFrame;
    const size_t stride = s.frames;
    const uint32_t channels = s.hostChannels;
    const uint32_t silent = s.deviceChannels - channels;
    for (uint32_t f = 0; f < count; ++f) {
        const int32_t* sample = host + f;
        for (uint32_t c = 0; c < channels; ++c) {
            StoreHost<C>(out, *sample);
            sample += stride;
            out += C;
        }
        for (uint32_t c = 0; c < silent; ++c) {
            StoreHost<C>(out, 0);
            out += C;
        }
    }
}

template <uint32_t C>
void ScalarCaptureRun(const HostSide& s, uint32_t firstFrame, uint32_t count, const uint8_t* in)
{
    int32_t* host = s.host + firstFrame;
    const size_t stride = s.frames;
    const uint32_t channels = s.hostChannels;
    const size_t skip = static_cast<size_t>(s.deviceChannels - channels) * C;
    for (uint32_t f = 0; f < count; ++f) {
        int32_t* sample = host + f;
        for (uint32_t c = 0; c < channels; ++c) {
            *sample = LoadDevice<C>(in);
            sample += stride;
            in += C;
        }
        in += skip;
    }
}

template <class Interleave, uint32_t C>
void RenderDirectLoop(const HostSide& s, uint32_t firstFrame, uint32_t count, uint8_t* out)
{
    Interleave::template Render<C>(s, firstFrame, count, out);
}

template <class Interleave, uint32_t C>
void CaptureDirectLoop(const HostSide& s, uint32_t firstFrame, uint32_t count, const uint8_t* in)
{
    Interleave::template Capture<C>(s, firstFrame, count, in);
}

// ---------------------------------------------------------------------------
// The resampler

template <class Taps, uint32_t C>
void RenderResampledLoop(const HostSide& s, ResamplerRun& r, DeviceCursor& cursor)
{
    uint32_t hostPhase = r.hostPhase;
    uint32_t devicePhase = r.devicePhase;
    uint32_t coefficient = r.coefficient;
    uint32_t slot = r.cursor & LoopHistoryMask;
    uint32_t* const history = r.history;
    const int32_t* const table = r.table;
    const uint32_t channels = s.hostChannels;
    const size_t stride = s.frames;
    const size_t silentBytes = static_cast<size_t>(s.deviceChannels - channels) * C;
    for (uint32_t f = 0; f < s.frames; ++f) {
        // Scatter host frame f into the sums of the device frames it reaches.
        const uint32_t g = coefficient < LoopTableWords ? coefficient : 0;
        const uint32_t n = static_cast<uint32_t>(table[g]);
        const int32_t* coefficients = table + g + 1;
        for (uint32_t c = 0; c < channels; ++c)
            Taps::Scatter(history + c * LoopHistorySlots, slot, s.host[c * stride + f], coefficients, n);
        coefficient = g + 1 + n;
        hostPhase += LoopHostUnits;
        // Emit the device frames whose time has come.
        while (devicePhase < hostPhase) {
            uint8_t* out = NextFrame(cursor, s.frameBytes);
            uint32_t* sum = history + slot;
            for (uint32_t c = 0; c < channels; ++c, sum += LoopHistorySlots) {
                const int32_t y = Saturate24(*sum);
                *sum = 0;
                if (out != nullptr)
                    StoreResampled<C>(out + c * C, y);
            }
            if (out != nullptr && silentBytes != 0)
                std::memset(out + channels * C, 0, silentBytes);
            slot = (slot + 1) & LoopHistoryMask;
            devicePhase += LoopDeviceUnits;
        }
        if (devicePhase == hostPhase) {   // after every 147 host frames
            devicePhase = 0;
            hostPhase = 0;
            coefficient = 0;
        }
    }
    r.hostPhase = hostPhase;
    r.devicePhase = devicePhase;
    r.coefficient = coefficient;
    r.cursor = slot;
}

template <class Taps, uint32_t C>
void CaptureResampledLoop(const HostSide& s, ResamplerRun& r, DeviceCursor& cursor)
{
    uint32_t hostPhase = r.hostPhase;
    uint32_t devicePhase = r.devicePhase;
    uint32_t coefficient = r.coefficient;
    uint32_t slot = r.cursor & LoopHistoryMask;
    uint32_t* const history = r.history;
    const int32_t* const table = r.table;
    const uint32_t channels = s.hostChannels;
    const size_t stride = s.frames;
    for (uint32_t f = 0; f < s.frames; ++f) {
        hostPhase += LoopHostUnits;
        // Take in the device frames up to this host frame's time.
        while (devicePhase < hostPhase) {
            const uint8_t* in = NextFrame(cursor, s.frameBytes);
            uint32_t* h = history + slot;
            if (in != nullptr) {
                for (uint32_t c = 0; c < channels; ++c, h += LoopHistorySlots)
                    *h = static_cast<uint32_t>(LoadDevice<C>(in + c * C));
            } else {
                for (uint32_t c = 0; c < channels; ++c, h += LoopHistorySlots)
                    *h = 0;
            }
            slot = (slot + 1) & LoopHistoryMask;
            devicePhase += LoopDeviceUnits;
        }
        if (devicePhase == hostPhase) {
            devicePhase = 0;
            hostPhase = 0;
        }
        // Gather: the oldest slot of the window meets the group's first
        // coefficient.
        const uint32_t g = coefficient < LoopTableWords ? coefficient : 0;
        const uint32_t n = static_cast<uint32_t>(table[g]);
        const int32_t* coefficients = table + g + 1;
        const uint32_t first = (slot - n) & LoopHistoryMask;
        for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t sum = Taps::Gather(history + c * LoopHistorySlots, first, coefficients, n);
            s.host[c * stride + f] = AsSigned(static_cast<uint32_t>(Saturate24(sum)) << 8);
        }
        coefficient = g + 1 + n;
    }
    r.hostPhase = hostPhase;
    r.devicePhase = devicePhase;
    r.coefficient = coefficient;
    r.cursor = slot;
}

// f(C) for a container of C bytes (4, 3, else 2), C as a compile-time
// constant (std::integral_constant).
template <class F>
inline void ForContainer(uint32_t container, F f)
{
    switch (container) {
    case 4: f(std::integral_constant<uint32_t, 4>()); break;
    case 3: f(std::integral_constant<uint32_t, 3>()); break;
    default: f(std::integral_constant<uint32_t, 2>()); break;
    }
}

// ---------------------------------------------------------------------------
// What the vector units' resampler paths share: they work a buffer out on
// plain, straight buffers from a pin state on the resampler's grid.

// A render pin's state on the grid (whole host frames into the 147-frame
// cycle, the device frames up to their time emitted, the next group in
// turn), and what a buffer of host frames emits and leaves.
struct RenderGrid {
    uint32_t a;          // host frames into the cycle
    uint32_t b;          // device frames into the cycle
    uint32_t emitted;    // device frames the buffer emits
    uint32_t hostPhase;  // the state after it
    uint32_t devicePhase;
    uint32_t coefficient;
};

inline bool RenderOnGrid(const ResamplerRun& r, uint32_t frames, RenderGrid& g)
{
    const ResamplerPhases* const phases = r.phases;
    const uint32_t hostPhase = r.hostPhase;
    const uint32_t devicePhase = r.devicePhase;
    if (phases == nullptr || hostPhase >= LoopHostUnits * LoopDeviceUnits || hostPhase % LoopHostUnits != 0
        || devicePhase % LoopDeviceUnits != 0 || devicePhase < hostPhase || devicePhase - hostPhase >= LoopDeviceUnits
        || r.coefficient != phases->groupStart[hostPhase / LoopHostUnits] || frames > (1u << 24))
        return false;
    g.a = hostPhase / LoopHostUnits;
    g.b = devicePhase / LoopDeviceUnits;
    // Host frame a + f emits the device frames before its end, and the
    // cycle restarts after every 147 host frames.
    const uint64_t end = static_cast<uint64_t>(g.a) + frames;
    g.emitted = static_cast<uint32_t>((end * LoopHostUnits + LoopDeviceUnits - 1) / LoopDeviceUnits - g.b);
    const uint32_t endInCycle = static_cast<uint32_t>(end % LoopDeviceUnits);
    g.hostPhase = endInCycle * LoopHostUnits;
    g.devicePhase = (g.hostPhase + LoopDeviceUnits - 1) / LoopDeviceUnits * LoopDeviceUnits;
    g.coefficient = phases->groupStart[endInCycle];
    return true;
}

// The 64 history slots of each channel from `slot`, oldest first, into
// rows `rowStride` samples apart; and back.
inline void HistoryInOrder(const ResamplerRun& r, uint32_t slot, uint32_t channels, int32_t* rows, size_t rowStride)
{
    for (uint32_t c = 0; c < channels; ++c, rows += rowStride) {
        const uint32_t* h = r.history + c * LoopHistorySlots;
        for (uint32_t i = 0; i < LoopHistorySlots; ++i)
            rows[i] = AsSigned(h[(slot + i) & LoopHistoryMask]);
    }
}
inline void HistoryFromOrder(ResamplerRun& r, uint32_t slot, uint32_t channels, const int32_t* rows, size_t rowStride)
{
    for (uint32_t c = 0; c < channels; ++c, rows += rowStride) {
        uint32_t* h = r.history + c * LoopHistorySlots;
        for (uint32_t i = 0; i < LoopHistorySlots; ++i)
            h[(slot + i) & LoopHistoryMask] = static_cast<uint32_t>(rows[i]);
    }
}

// Host frames start .. start + span of a buffer of `frames`, with silence
// where they fall outside it.
class HostWindow {
public:
    HostWindow(int64_t start, uint32_t span, int64_t frames) : span_(span)
    {
        from_ = start < 0 ? 0 : start;
        const int64_t to = start + span > frames ? frames : start + span;
        before_ = to > from_ ? static_cast<uint32_t>(from_ - start) : span;
        inside_ = to > from_ ? static_cast<uint32_t>(to - from_) : 0;
    }
    void fill(const int32_t* slot, int32_t* w) const
    {
        std::memset(w, 0, before_ * sizeof(int32_t));
        std::memcpy(w + before_, slot + from_, inside_ * sizeof(int32_t));
        std::memset(w + before_ + inside_, 0, (span_ - before_ - inside_) * sizeof(int32_t));
    }

private:
    uint32_t span_;
    int64_t from_;
    uint32_t before_;
    uint32_t inside_;
};

// Up to `want` device frames into each channel's row (`rowStride` samples
// apart) from `rows`: the frames a packet had.
template <uint32_t C>
uint32_t ReadDeviceRows(const HostSide& s, DeviceCursor& cursor, uint32_t want, int32_t* rows, size_t rowStride)
{
    uint32_t done = 0;
    while (done < want) {
        uint8_t* in = nullptr;
        const uint32_t n = TakeFrames(cursor, want - done, s.frameBytes, &in);
        if (n == 0)
            break;
        for (uint32_t c = 0; c < s.hostChannels; ++c) {
            int32_t* x = rows + c * rowStride + done;
            const uint8_t* p = in + c * C;
            for (uint32_t j = 0; j < n; ++j, p += s.frameBytes)
                x[j] = LoadDevice<C>(p);
        }
        done += n;
    }
    return done;
}

// The table of one unit's loops.
template <class Taps, class Interleave>
struct LoopSet {
    static void RenderDirect(const HostSide& s, uint32_t firstFrame, uint32_t count, uint8_t* out)
    {
        ForContainer(s.container, [&](auto c) { RenderDirectLoop<Interleave, decltype(c)::value>(s, firstFrame, count, out); });
    }
    static void CaptureDirect(const HostSide& s, uint32_t firstFrame, uint32_t count, const uint8_t* in)
    {
        ForContainer(s.container, [&](auto c) { CaptureDirectLoop<Interleave, decltype(c)::value>(s, firstFrame, count, in); });
    }
    static void RenderResampled(const HostSide& s, ResamplerRun& r, DeviceCursor& d)
    {
        ForContainer(s.container, [&](auto c) { RenderResampledLoop<Taps, decltype(c)::value>(s, r, d); });
    }
    static void CaptureResampled(const HostSide& s, ResamplerRun& r, DeviceCursor& d)
    {
        ForContainer(s.container, [&](auto c) { CaptureResampledLoop<Taps, decltype(c)::value>(s, r, d); });
    }
    static constexpr ConversionKernels Table()
    {
        return {RenderDirect,
                CaptureDirect,
                {RenderDirectLoop<Interleave, 2>, RenderDirectLoop<Interleave, 3>, RenderDirectLoop<Interleave, 4>},
                {CaptureDirectLoop<Interleave, 2>, CaptureDirectLoop<Interleave, 3>, CaptureDirectLoop<Interleave, 4>},
                RenderResampled,
                CaptureResampled};
    }
};
