// Pins that stream on the machine clock: connection states, packet requests
// completed at the pin's rate, WaveRT buffers, positions and notifications,
// device clocks and the loopback cable.
//
// The device moves data as its frames pass, not when a request completes:
// a render packet's frame is read when the device passes it and a capture
// packet's frame written then (over the poison it filled the buffer with
// when it took the request). A WaveRT ring is read or written at the
// position register, the DMA's place in memory; the FIFO lies between the
// memory and the converter, so a render frame sounds FifoBytes after it
// was read and a captured frame was recorded FifoBytes before it was
// written. With a manual clock the data and the register are brought up to
// every moment the clock stands at; otherwise the device looks every half
// millisecond while it moves.
#include "sim/ks_stream_model.h"

#include "sim/clock_model.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "standin/internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace sim {
namespace {

constexpr DWORD kStatusSuccess = 0;
constexpr DWORD kErrorNotFound = 1168;      // ERROR_NOT_FOUND: an id the set does not have
constexpr DWORD kErrorSetNotFound = 1170;   // ERROR_SET_NOT_FOUND: a set the pin does not answer
constexpr size_t kRenderKeep = 16u << 20;
constexpr size_t kLogKeep = 16384;
constexpr size_t kSegmentKeep = 512;
constexpr uint64_t kSegmentFrames = 4096;   // a played segment grows to this many frames
constexpr size_t kClosedWithData = 8;
constexpr uint64_t kTickUs = 500;           // the device's look at its data, unless the clock is manual
constexpr double kFrameSlack = 1e-6;        // frames: rounding of the time arithmetic

const GUID kAuxiliarySet = {0x4E73C07F, 0x23CC, 0x4955, {0xA7, 0xEA, 0x3D, 0xA5, 0x02, 0x49, 0x62, 0x90}};
enum { kRtBuffer = 1, kRtHwLatency, kRtPositionRegister, kRtClockRegister, kRtBufferWithNotification,
       kRtRegisterEvent, kRtUnregisterEvent };
constexpr ULONG kAudioPosition = 5;

// The stream header's fields the device reads and writes; Data's width is
// the program's pointer width.
constexpr size_t kHeaderFrameExtent = 32;
constexpr size_t kHeaderDataUsed = 36;
constexpr size_t kHeaderData = 40;

bool wire32() { return process32Bit(); }
size_t wirePointer() { return wire32() ? 4 : 8; }

template <typename T> T readAt(const void* base, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
    return value;
}

template <typename T> void writeAt(void* base, size_t offset, T value)
{
    std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof value);
}

uint64_t readPointer(const void* base, size_t offset)
{
    return wire32() ? readAt<uint32_t>(base, offset) : readAt<uint64_t>(base, offset);
}

void writePointer(void* base, size_t offset, uint64_t value)
{
    if (wire32())
        writeAt<uint32_t>(base, offset, static_cast<uint32_t>(value));
    else
        writeAt<uint64_t>(base, offset, value);
}

// One stream request in the device's hands.
struct Io {
    OVERLAPPED* ov = nullptr;
    uint8_t* header = nullptr;
    DWORD headerBytes = 0;
    uint8_t* data = nullptr;
    ULONG extent = 0;
    ULONG used = 0;
    uint64_t frames = 0;
    bool drop = false;
    bool swap = false;
    uint64_t lateUs = 0;
    double startFrame = 0;
    uint64_t startUs = 0;             // when the device began to play or fill it
    uint64_t signalUs = 0;
    bool held = false;                // a swapped request waiting for its successor
    uint64_t doneFrames = 0;          // frames the device has passed (read or written)
    std::vector<uint8_t> played;      // render: the bytes as the device read them
};

// A property request left pending.
struct PendingProperty {
    OVERLAPPED* ov = nullptr;
    std::vector<uint8_t> in;
    void* out = nullptr;
    DWORD outSize = 0;
    uint64_t event = 0;
};

// Frames a render pin played, for the loopback cable: frame i of the
// segment sounds from startUs + i * usPerFrame.
struct Segment {
    double startUs = 0;
    double usPerFrame = 0;
    uint64_t frames = 0;
    WORD blockAlign = 0;
    std::vector<uint8_t> bytes;
};

struct DeviceClock {
    KsDeviceClockDef def;
    bool stalled = false;
    uint32_t random = 1;
};

struct Stream {
    KsPinInstance instance = 0;
    KsPinKey key;
    DWORD access = 0;
    ULONG interfaceId = 0;
    bool render = false;
    WORD channels = 0;
    WORD blockAlign = 0;
    DWORD rate = 0;
    KsStreamingDef def;
    std::function<void()> released;

    bool open = true;
    KSSTATE state = KSSTATE_STOP;
    std::vector<KSSTATE> states{KSSTATE_STOP};
    std::deque<KsPinRequest> log;
    std::vector<std::shared_ptr<PendingProperty>> properties;

    // Packets: taken in order; the head is the front once started.
    std::deque<Io> queue;
    bool headStarted = false;
    std::deque<Io> finished;          // done by the device, waiting for their signal
    std::vector<Io> dropped;
    bool dry = false;
    double nextFrame = 0;
    uint64_t lastSignalUs = 0;

    // The device's timeline: frames move while RUN and not stalled.
    bool moving = false;
    uint64_t anchorUs = 0;
    double anchorFrame = 0;
    double rateEff = 0;
    uint64_t event = 0;

    uint64_t requests = 0, completed = 0, cancelled = 0, underruns = 0, overruns = 0;
    std::deque<uint8_t> rendered;
    uint64_t renderedTotal = 0;
    std::deque<Segment> segments;

    // WaveRT.
    uint8_t* ring = nullptr;
    ULONG ringBytes = 0;
    bool notification = false;
    uint64_t* reg = nullptr;
    uint64_t regUs = 0;               // the time the register last showed
    HANDLE notify = nullptr;          // the device's own handle to the registered event
    uint64_t notifications = 0;
    uint64_t lastHalf = 0;
    std::deque<uint64_t> notificationsDue;   // times of notifications the latency holds back
    uint64_t rtDoneBytes = 0;         // render: ring bytes read since STOP; capture: written

    ULONG fifoBytes() const { return ring != nullptr ? def.rt.fifoSize : 0; }

    ~Stream()
    {
        detail::unmapDeviceMemory(ring, ringBytes);
        detail::unmapDeviceMemory(reg, sizeof *reg);
    }

    double framesAt(uint64_t t) const
    {
        if (!moving || t <= anchorUs)
            return anchorFrame;
        return anchorFrame + static_cast<double>(t - anchorUs) * rateEff / 1e6;
    }
    uint64_t timeOfFrame(double frame) const
    {
        if (frame <= anchorFrame || rateEff <= 0)
            return anchorUs;
        return anchorUs + static_cast<uint64_t>(std::ceil((frame - anchorFrame) * 1e6 / rateEff));
    }
    // The same, exact: where the device's timeline puts the frame.
    double exactTimeOf(double frame) const
    {
        if (rateEff <= 0)
            return static_cast<double>(anchorUs);
        return static_cast<double>(anchorUs) + (frame - anchorFrame) * 1e6 / rateEff;
    }
    uint64_t passed(uint64_t t) const { return static_cast<uint64_t>(std::floor(framesAt(t) + kFrameSlack)); }
};

struct Faults {
    std::deque<std::pair<KsStreamFault, uint32_t>> stream;
    std::map<int, std::deque<DWORD>> states;
};

struct Loopback {
    KsPinKey render;
    uint32_t delayUs = 0;
};

struct StreamMachine {
    std::recursive_mutex lock;
    std::vector<std::shared_ptr<Stream>> streams;   // by instance - 1
    std::vector<Stream*> live;                       // the open ones
    std::map<DWORD, DeviceClock> clocks;
    std::map<KsPinKey, Faults> faults;
    std::map<KsPinKey, Loopback> loopbacks;
    std::deque<KsPinInstance> closedWithData;
    uint64_t requestSequence = 0;
};

StreamMachine& machine()
{
    static StreamMachine m;
    return m;
}

const bool registered = addResetHook([] {
    std::vector<std::shared_ptr<Stream>> streams;
    {
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        streams.swap(machine().streams);
        for (auto& s : streams) {
            s->notify = nullptr;   // the handle table goes with the reset
            s->open = false;
        }
        machine().clocks.clear();
        machine().faults.clear();
        machine().loopbacks.clear();
        machine().closedWithData.clear();
        machine().live.clear();
    }
});

void progressAll(uint64_t now);
const bool followsClock = (detail::addClockMoveHook([](uint64_t now) { progressAll(now); }), true);

DeviceClock& clockOf(DWORD devInst)
{
    auto it = machine().clocks.find(devInst);
    if (it == machine().clocks.end()) {
        it = machine().clocks.emplace(devInst, DeviceClock{}).first;
        it->second.random = it->second.def.seed | 1;
    }
    return it->second;
}

uint32_t nextRandom(DeviceClock& c)
{
    uint32_t x = c.random;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c.random = x;
    return x;
}

std::shared_ptr<Stream> streamOf(KsPinInstance instance)
{
    if (instance == 0 || instance > machine().streams.size())
        return nullptr;
    return machine().streams[instance - 1];
}

void logRequest(Stream& s, KsPinRequest r)
{
    r.sequence = ++machine().requestSequence;
    s.log.push_back(r);
    if (s.log.size() > kLogKeep)
        s.log.pop_front();
}

// Frames move only in RUN, while the pin is open and its device not stalled.
void updateMotion(Stream& s, uint64_t now)
{
    DeviceClock& c = clockOf(s.key.devInst);
    bool moving = s.open && s.state == KSSTATE_RUN && !c.stalled && s.rate > 0;
    s.anchorFrame = s.framesAt(now);
    s.anchorUs = now;
    s.moving = moving;
    s.rateEff = s.rate * (1.0 + c.def.driftPpm * 1e-6);
}

void service(Stream& s, uint64_t now);
void reschedule(Stream& s, uint64_t now);

std::weak_ptr<Stream> weakOf(Stream& s) { return machine().streams[s.instance - 1]; }

void scheduleService(Stream& s, uint64_t at)
{
    if (s.event != 0)
        detail::cancelEvent(s.event);
    std::weak_ptr<Stream> weak = weakOf(s);
    s.event = detail::scheduleEvent(at, [weak] {
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        auto s = weak.lock();
        if (s == nullptr)
            return;
        s->event = 0;
        const uint64_t now = detail::nowUs();
        service(*s, now);
        reschedule(*s, now);
    });
}

void completeIo(Stream& s, Io& io, DWORD status)
{
    if (status == kStatusSuccess) {
        if (!s.render)
            writeAt<ULONG>(io.header, kHeaderDataUsed, static_cast<ULONG>(io.frames * s.blockAlign));
        ++s.completed;
    } else {
        ++s.cancelled;
    }
    completeOverlapped(io.ov, status, io.headerBytes);
}

void progress(Stream& s, uint64_t now);

bool feedsCable(const Stream& s)
{
    for (auto& l : machine().loopbacks)
        if (l.second.render == s.key)
            return true;
    return false;
}

// Frames [first, first + frames) of a render pin, played from the time of
// frame first + lagFrames on its timeline.
void keepPlayed(Stream& s, const uint8_t* bytes, uint64_t first, uint64_t frames, double lagFrames)
{
    if (frames == 0 || !feedsCable(s))
        return;
    const double startUs = s.exactTimeOf(static_cast<double>(first) + lagFrames);
    const double usPerFrame = s.rateEff > 0 ? 1e6 / s.rateEff : 0;
    if (!s.segments.empty()) {
        // Frames that follow the last segment on the same timeline extend it.
        Segment& last = s.segments.back();
        const double end = last.startUs + static_cast<double>(last.frames) * last.usPerFrame;
        if (last.blockAlign == s.blockAlign && last.usPerFrame == usPerFrame && std::fabs(end - startUs) < 1e-3
            && last.frames < kSegmentFrames) {
            last.bytes.insert(last.bytes.end(), bytes, bytes + frames * s.blockAlign);
            last.frames += frames;
            return;
        }
    }
    Segment seg;
    seg.startUs = startUs;
    seg.usPerFrame = usPerFrame;
    seg.frames = frames;
    seg.blockAlign = s.blockAlign;
    seg.bytes.assign(bytes, bytes + frames * s.blockAlign);
    s.segments.push_back(std::move(seg));
    if (s.segments.size() > kSegmentKeep)
        s.segments.pop_front();
}

void keepRendered(Stream& s, const uint8_t* bytes, size_t size)
{
    s.rendered.insert(s.rendered.end(), bytes, bytes + size);
    s.renderedTotal += size;
    while (s.rendered.size() > kRenderKeep)
        s.rendered.pop_front();
}

// The render instances of a cable's source pin: the open ones and those
// closed last, whose played frames may still be on their way.
std::vector<Stream*> sourcesOf(const KsPinKey& key)
{
    std::vector<Stream*> out;
    for (Stream* r : machine().live)
        if (r->render && r->key == key)
            out.push_back(r);
    for (KsPinInstance id : machine().closedWithData)
        if (id != 0 && id <= machine().streams.size()) {
            Stream* r = machine().streams[id - 1].get();
            if (r->render && r->key == key)
                out.push_back(r);
        }
    return out;
}

// A capture pin's cable as it stands while the pin records some frames.
struct Recording {
    const Loopback* cable = nullptr;
    std::vector<Stream*> sources;
};

// One captured frame: what the render pin played `delayUs` before `atUs`,
// or silence.
void loopbackFrame(Stream& capture, double atUs, const Recording& rec, uint8_t* out)
{
    std::memset(out, 0, capture.blockAlign);
    const double source = atUs - rec.cable->delayUs;
    if (source < 0)
        return;
    bool found = false;
    for (Stream* src : rec.sources) {
        Stream& r = *src;
        // Newest first; the segments follow each other in time.
        for (auto seg = r.segments.rbegin(); !found && seg != r.segments.rend(); ++seg) {
            if (seg->usPerFrame <= 0)
                continue;
            const double at = (source - seg->startUs) / seg->usPerFrame + kFrameSlack;
            if (at >= static_cast<double>(seg->frames))
                break;   // not played yet
            if (at < 0)
                continue;
            const uint64_t index = static_cast<uint64_t>(at);
            std::memcpy(out, seg->bytes.data() + index * seg->blockAlign,
                        std::min<size_t>(seg->blockAlign, capture.blockAlign));
            found = true;
        }
        if (found)
            return;
    }
}

// The sample the device records as its frame n (counted from the last STOP)
// passes the converter.
void recordFrame(Stream& s, const Recording& rec, uint64_t n, uint8_t* out, double lagFrames = 0)
{
    if (rec.cable != nullptr)
        loopbackFrame(s, s.exactTimeOf(static_cast<double>(n) - lagFrames), rec, out);
    else
        ksCapturePattern(n, s.channels, s.blockAlign, out);
}

// Before a capture pin records: the cable's source has played up to now.
Recording startRecording(Stream& capture, uint64_t now)
{
    Recording rec;
    auto cable = machine().loopbacks.find(capture.key);
    if (cable == machine().loopbacks.end())
        return rec;
    rec.cable = &cable->second;
    rec.sources = sourcesOf(cable->second.render);
    for (Stream* r : rec.sources)
        if (r->open)
            progress(*r, now);
    return rec;
}

// The head packet's frames up to `upto` pass the device: render reads
// them, capture writes them.
void progressHead(Stream& s, Io& io, uint64_t upto, uint64_t now)
{
    upto = std::min(upto, io.frames);
    if (upto <= io.doneFrames)
        return;
    const uint64_t first = io.doneFrames;
    const uint64_t firstFrame = static_cast<uint64_t>(io.startFrame) + first;
    if (s.render) {
        if (io.data != nullptr) {
            const uint8_t* from = io.data + first * s.blockAlign;
            io.played.insert(io.played.end(), from, from + (upto - first) * s.blockAlign);
            keepPlayed(s, from, firstFrame, upto - first, 0);
        }
    } else if (io.data != nullptr) {
        const Recording rec = startRecording(s, now);
        for (uint64_t j = first; j < upto; ++j)
            recordFrame(s, rec, firstFrame + (j - first), io.data + j * s.blockAlign);
    }
    io.doneFrames = upto;
}

// The device has passed the head request's last frame at `endUs`.
void finishHead(Stream& s, uint64_t endUs)
{
    Io io = std::move(s.queue.front());
    s.queue.pop_front();
    s.headStarted = false;
    s.nextFrame = io.startFrame + static_cast<double>(io.frames);
    progressHead(s, io, io.frames, endUs);
    if (s.render && io.data != nullptr && io.used > 0) {
        // DataUsed beyond the last whole frame is kept as it stands now.
        const size_t whole = io.played.size();
        io.played.insert(io.played.end(), io.data + whole, io.data + io.used);
        keepRendered(s, io.played.data(), io.played.size());
    }
    io.played.clear();
    io.played.shrink_to_fit();
    if (io.drop) {
        s.dropped.push_back(std::move(io));
        return;
    }
    DeviceClock& c = clockOf(s.key.devInst);
    uint64_t jitter = c.def.jitterUs != 0 ? nextRandom(c) % (c.def.jitterUs + 1) : 0;
    io.signalUs = std::max(endUs + jitter + io.lateUs, s.lastSignalUs);
    s.lastSignalUs = io.signalUs;
    if (!s.finished.empty() && s.finished.back().held) {
        Io earlier = std::move(s.finished.back());
        s.finished.pop_back();
        earlier.held = false;
        earlier.signalUs = io.signalUs + 1;   // just after its successor
        s.lastSignalUs = earlier.signalUs;
        s.finished.push_back(std::move(io));
        s.finished.push_back(std::move(earlier));
        return;
    }
    io.held = io.swap;
    s.finished.push_back(std::move(io));
}

void advancePackets(Stream& s, uint64_t now)
{
    while (s.moving) {
        if (s.queue.empty()) {
            if (!s.dry) {
                s.dry = true;
                ++(s.render ? s.underruns : s.overruns);
            }
            return;
        }
        Io& head = s.queue.front();
        if (!s.headStarted) {
            head.startFrame = s.dry ? std::floor(s.framesAt(now)) : s.nextFrame;
            // Every change of the timeline's anchor first services the
            // pin, so the anchor lies before this frame's time now.
            head.startUs = s.timeOfFrame(head.startFrame);
            s.headStarted = true;
            s.dry = false;
        }
        const uint64_t endUs = s.timeOfFrame(head.startFrame + static_cast<double>(head.frames));
        if (endUs > now) {
            const uint64_t at = s.passed(now);
            const uint64_t start = static_cast<uint64_t>(head.startFrame);
            if (at > start)
                progressHead(s, head, at - start, now);
            return;
        }
        finishHead(s, endUs);
    }
}

void signalDue(Stream& s, uint64_t now)
{
    while (!s.finished.empty() && !s.finished.front().held && s.finished.front().signalUs <= now) {
        Io io = std::move(s.finished.front());
        s.finished.pop_front();
        completeIo(s, io, kStatusSuccess);
    }
}

// The ring's bytes [from, to), counted since STOP, wrapped into the ring.
template <typename F> void ringSpan(Stream& s, uint64_t from, uint64_t to, F f)
{
    while (from < to) {
        const uint64_t at = from % s.ringBytes;
        const uint64_t n = std::min<uint64_t>(to - from, s.ringBytes - at);
        f(s.ring + at, n);
        from += n;
    }
}

// A WaveRT ring's data up to now: render reads the frames the position has
// passed (they sound FifoBytes later), capture writes them (recorded
// FifoBytes earlier).
void progressRt(Stream& s, uint64_t now)
{
    if (s.ring == nullptr || s.ringBytes == 0 || s.blockAlign == 0)
        return;
    const uint64_t align = s.blockAlign;
    const uint64_t position = s.passed(now) * align;
    if (s.render) {
        uint64_t from = s.rtDoneBytes;
        if (position <= from)
            return;
        if (position - from > 4ull * s.ringBytes)   // long unseen: only the last passes matter
            from = position - (position - from) % s.ringBytes - 2ull * s.ringBytes;
        std::vector<uint8_t> bytes;
        bytes.reserve(static_cast<size_t>(position - from));
        ringSpan(s, from, position, [&](const uint8_t* p, uint64_t n) { bytes.insert(bytes.end(), p, p + n); });
        keepRendered(s, bytes.data(), bytes.size());
        keepPlayed(s, bytes.data(), from / align, bytes.size() / align,
                   static_cast<double>(s.fifoBytes()) / static_cast<double>(align));
        s.rtDoneBytes = position;
        return;
    }
    const uint64_t upto = position / align;   // whole frames written
    uint64_t frame = s.rtDoneBytes / align;
    if (upto <= frame)
        return;
    if ((upto - frame) * align > 2ull * s.ringBytes)
        frame = upto - s.ringBytes / align - 1;
    const Recording rec = startRecording(s, now);
    std::vector<uint8_t> one(align);
    const double lag = static_cast<double>(s.fifoBytes()) / static_cast<double>(align);
    for (; frame < upto; ++frame) {
        recordFrame(s, rec, frame, one.data(), lag);
        size_t k = 0;   // a frame may straddle the end of a ring that is not whole frames
        ringSpan(s, frame * align, (frame + 1) * align, [&](uint8_t* p, uint64_t n) {
            std::memcpy(p, one.data() + k, static_cast<size_t>(n));
            k += static_cast<size_t>(n);
        });
    }
    s.rtDoneBytes = upto * align;
}

// The position register at `now`. A clock step brings the devices up to its
// new time before other threads see it, so a request made meanwhile may
// service the pin at the time before: the register never goes back to it.
void storeRegister(Stream& s, uint64_t now)
{
    if (s.reg == nullptr || s.ringBytes == 0 || now < s.regUs)
        return;
    s.regUs = now;
    __atomic_store_n(s.reg, s.passed(now) * s.blockAlign % s.ringBytes, __ATOMIC_RELEASE);
}

void signalNotification(Stream& s)
{
    if (s.notify != nullptr) {
        SetEvent(s.notify);
        ++s.notifications;
    }
}

// The position register, and a notification each time the position
// crosses into a half: render as the device has read a half, capture as it
// has written one.
void serviceRt(Stream& s, uint64_t now)
{
    if (s.ring == nullptr || s.ringBytes == 0)
        return;
    const uint64_t position = s.passed(now) * s.blockAlign;
    storeRegister(s, now);
    const uint64_t half = s.ringBytes / 2;
    if (!s.notification || half == 0)
        return;
    const uint64_t halves = position / half;
    const uint32_t latency = s.def.rt.notificationLatencyUs;
    while (s.lastHalf < halves) {
        ++s.lastHalf;
        if (latency == 0) {
            signalNotification(s);
            continue;
        }
        // The moment the position entered the half, the latency after it.
        const uint64_t frame = (s.lastHalf * half + s.blockAlign - 1) / s.blockAlign;
        s.notificationsDue.push_back(s.timeOfFrame(static_cast<double>(frame)) + latency);
    }
    while (!s.notificationsDue.empty() && s.notificationsDue.front() <= now) {
        s.notificationsDue.pop_front();
        signalNotification(s);
    }
}

// The data of a pin up to now, without completions or notifications.
void progress(Stream& s, uint64_t now)
{
    if (!s.open)
        return;
    if (s.headStarted && !s.queue.empty()) {
        Io& head = s.queue.front();
        const uint64_t at = s.passed(now);
        const uint64_t start = static_cast<uint64_t>(head.startFrame);
        if (at > start)
            progressHead(s, head, at - start, now);
    }
    progressRt(s, now);
    if (s.ring != nullptr)
        storeRegister(s, now);
}

void progressAll(uint64_t now)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    for (bool render : {true, false})
        for (Stream* s : machine().live)
            if (s->render == render && s->moving)
                progress(*s, now);
}

void service(Stream& s, uint64_t now)
{
    progressRt(s, now);
    advancePackets(s, now);
    signalDue(s, now);
    serviceRt(s, now);
}

void reschedule(Stream& s, uint64_t now)
{
    uint64_t next = ~uint64_t(0);
    const bool manual = clockMode() == ClockMode::Manual;
    if (s.moving && !s.queue.empty()) {
        if (!s.headStarted)
            next = now;
        else
            next = std::max(now, s.timeOfFrame(s.queue.front().startFrame + static_cast<double>(s.queue.front().frames)));
        if (!manual)
            next = std::min(next, now + kTickUs);
    }
    if (!s.finished.empty() && !s.finished.front().held)
        next = std::min(next, std::max(now, s.finished.front().signalUs));
    if (s.moving && s.ring != nullptr && s.ringBytes > 0 && s.blockAlign > 0) {
        if (!manual)
            next = std::min(next, now + kTickUs);
        const uint64_t half = s.ringBytes / 2;
        if (s.notification && half > 0) {
            // The first frame at which the position reaches the next half.
            const uint64_t bytes = (s.lastHalf + 1) * half;
            const uint64_t frame = (bytes + s.blockAlign - 1) / s.blockAlign;
            next = std::min(next, std::max(now, s.timeOfFrame(static_cast<double>(frame))));
        }
    }
    if (!s.notificationsDue.empty())
        next = std::min(next, std::max(now, s.notificationsDue.front()));
    if (next == ~uint64_t(0)) {
        if (s.event != 0)
            detail::cancelEvent(s.event);
        s.event = 0;
        return;
    }
    scheduleService(s, next);
}

// Requests still queued, or dropped, end as cancelled; requests the device
// has finished complete at their time all the same.
void cancelQueued(Stream& s)
{
    std::deque<Io> queue;
    queue.swap(s.queue);
    s.headStarted = false;
    for (Io& io : queue)
        completeIo(s, io, kStatusCancelled);
    std::vector<Io> dropped;
    dropped.swap(s.dropped);
    for (Io& io : dropped)
        completeIo(s, io, kStatusCancelled);
}

void cancelProperties(Stream& s)
{
    std::vector<std::shared_ptr<PendingProperty>> pending;
    pending.swap(s.properties);
    for (auto& p : pending) {
        detail::cancelEvent(p->event);
        completeOverlapped(p->ov, kStatusCancelled, 0);
    }
}

// Walks the states towards `target`; a failing step leaves the pin in the
// last state it reached.
DWORD setState(Stream& s, ULONG target, uint64_t now)
{
    if (target > KSSTATE_RUN)
        return ERROR_INVALID_PARAMETER;
    auto& stateFaults = machine().faults[s.key].states;
    while (s.state != static_cast<KSSTATE>(target)) {
        KSSTATE step = static_cast<KSSTATE>(s.state + (target > static_cast<ULONG>(s.state) ? 1 : -1));
        auto f = stateFaults.find(step);
        if (f != stateFaults.end() && !f->second.empty()) {
            DWORD error = f->second.front();
            f->second.pop_front();
            return error;
        }
        service(s, now);
        s.state = step;
        s.states.push_back(step);
        updateMotion(s, now);
        if (step == KSSTATE_STOP) {
            cancelQueued(s);
            s.anchorFrame = 0;
            s.nextFrame = 0;
            s.dry = false;
            s.lastHalf = 0;
            s.notificationsDue.clear();
            s.rtDoneBytes = 0;
            if (s.reg != nullptr)
                __atomic_store_n(s.reg, uint64_t(0), __ATOMIC_RELEASE);
        }
    }
    return 0;
}

// Allocates the WaveRT buffer for a request of `requested` bytes.
DWORD allocateRing(Stream& s, ULONG requested, bool notification, void* out, DWORD outSize, DWORD* returned)
{
    const size_t p = wirePointer();
    if (outSize < p + 8)
        return ERROR_INSUFFICIENT_BUFFER;
    int64_t granted = s.def.rt.grantFixed != 0 ? int64_t(s.def.rt.grantFixed)
                                                 : int64_t(requested) + s.def.rt.grantDelta;
    if (granted <= 0)
        return ERROR_INVALID_PARAMETER;
    detail::unmapDeviceMemory(s.ring, s.ringBytes);
    s.ring = static_cast<uint8_t*>(detail::mapDeviceMemory(static_cast<size_t>(granted), wire32()));
    if (s.ring == nullptr) {
        s.ringBytes = 0;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    s.ringBytes = static_cast<ULONG>(granted);
    s.notification = notification;
    // The new ring's data starts where the device stands.
    const uint64_t position = s.passed(detail::nowUs()) * s.blockAlign;
    s.rtDoneBytes = position;
    s.lastHalf = position / std::max<ULONG>(1, s.ringBytes / 2);
    s.notificationsDue.clear();
    writePointer(out, 0, reinterpret_cast<uintptr_t>(s.ring));
    writeAt<ULONG>(out, p, s.ringBytes);
    writeAt<ULONG>(out, p + 4, s.def.rt.callMemoryBarrier ? 1 : 0);
    *returned = static_cast<DWORD>(p + 8);
    return 0;
}

DWORD rtProperty(Stream& s, const KSPROPERTY& prop, const uint8_t* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned)
{
    const size_t p = wirePointer();
    const KsRtDef& rt = s.def.rt;
    const bool get = prop.Flags == KSPROPERTY_TYPE_GET;
    switch (prop.Id) {
    case kRtBuffer:
        if (!rt.buffer || !get)
            return kErrorNotFound;
        if (inSize < 24 + p + 4)
            return ERROR_INVALID_PARAMETER;
        return allocateRing(s, readAt<ULONG>(in, 24 + p), false, out, outSize, returned);
    case kRtBufferWithNotification:
        if (!rt.bufferWithNotification || !get)
            return kErrorNotFound;
        if (inSize < 24 + p + 8)
            return ERROR_INVALID_PARAMETER;
        if (readAt<ULONG>(in, 28 + p) != 2)
            return ERROR_INVALID_PARAMETER;
        return allocateRing(s, readAt<ULONG>(in, 24 + p), true, out, outSize, returned);
    case kRtHwLatency:
        if (!rt.hwLatency || !get)
            return kErrorNotFound;
        if (outSize < 12)
            return ERROR_INSUFFICIENT_BUFFER;
        writeAt<ULONG>(out, 0, rt.fifoSize);
        writeAt<ULONG>(out, 4, rt.chipsetDelay);
        writeAt<ULONG>(out, 8, rt.codecDelay);
        *returned = 12;
        return 0;
    case kRtPositionRegister: {
        if (!rt.positionRegister || !get || s.ring == nullptr)
            return kErrorNotFound;
        const DWORD size = wire32() ? 32 : 40;
        if (outSize < size)
            return ERROR_INSUFFICIENT_BUFFER;
        if (s.reg == nullptr) {
            s.reg = static_cast<uint64_t*>(detail::mapDeviceMemory(sizeof(uint64_t), wire32()));
            if (s.reg == nullptr)
                return ERROR_NOT_ENOUGH_MEMORY;
            __atomic_store_n(s.reg, uint64_t(0), __ATOMIC_RELEASE);
        }
        std::memset(out, 0, size);
        writePointer(out, 0, reinterpret_cast<uintptr_t>(s.reg));
        writeAt<ULONG>(out, p, 32);                   // Width
        writeAt<uint64_t>(out, wire32() ? 8 : 16, 1);   // Numerator
        writeAt<uint64_t>(out, wire32() ? 16 : 24, 1);  // Denominator
        writeAt<ULONG>(out, wire32() ? 24 : 32, 0);   // Accuracy
        *returned = size;
        return 0;
    }
    case kRtRegisterEvent: {
        if (!rt.notificationEvents || prop.Flags != KSPROPERTY_TYPE_SET)
            return kErrorNotFound;
        if (inSize < 24 + p)
            return ERROR_INVALID_PARAMETER;
        if (!s.notification || s.ring == nullptr)
            return ERROR_INVALID_FUNCTION;
        HANDLE event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(readPointer(in, 24)));
        auto object = objectOf(event);
        if (object == nullptr || std::strcmp(object->kind(), "event") != 0)
            return ERROR_INVALID_HANDLE;
        if (s.notify != nullptr)
            CloseHandle(s.notify);
        s.notify = addHandle(object);
        return 0;
    }
    case kRtUnregisterEvent:
        if (!rt.notificationEvents || prop.Flags != KSPROPERTY_TYPE_SET)
            return kErrorNotFound;
        if (s.notify == nullptr)
            return ERROR_INVALID_PARAMETER;
        CloseHandle(s.notify);
        s.notify = nullptr;
        return 0;
    default:
        return kErrorNotFound;
    }
}

// A property request on the pin; the Win32 error, 0 on success.
DWORD property(Stream& s, const uint8_t* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned)
{
    *returned = 0;
    KSPROPERTY prop;
    std::memcpy(&prop, in, sizeof prop);
    const uint64_t now = detail::nowUs();
    if (prop.Set == KSPROPSETID_Connection && prop.Id == KSPROPERTY_CONNECTION_STATE) {
        if (out == nullptr || outSize < 4)
            return ERROR_INSUFFICIENT_BUFFER;
        if (prop.Flags == KSPROPERTY_TYPE_GET) {
            writeAt<ULONG>(out, 0, s.state);
            *returned = 4;
            return 0;
        }
        if (prop.Flags != KSPROPERTY_TYPE_SET)
            return kErrorNotFound;
        DWORD error = setState(s, readAt<ULONG>(out, 0), now);
        service(s, now);
        reschedule(s, now);
        return error;
    }
    if (prop.Set == kAuxiliarySet) {
        if (!s.def.auxiliaryProperty || prop.Id != 1 || prop.Flags != KSPROPERTY_TYPE_SET)
            return kErrorSetNotFound;
        return out != nullptr && outSize >= 4 ? 0 : ERROR_INSUFFICIENT_BUFFER;
    }
    if (prop.Set == KSPROPSETID_RtAudio) {
        ULONG cut = 0;
        if (prop.Id == kRtPositionRegister)
            cut = s.def.rt.positionRegisterReplyBytes;
        else if (prop.Id == kRtBuffer || prop.Id == kRtBufferWithNotification)
            cut = s.def.rt.bufferReplyBytes;
        DWORD error;
        if (cut != 0 && out != nullptr) {
            // Only the reply's first bytes reach the caller.
            std::vector<uint8_t> full(outSize);
            error = rtProperty(s, prop, in, inSize, full.data(), outSize, returned);
            if (error == 0) {
                *returned = std::min<DWORD>(*returned, cut);
                std::memcpy(out, full.data(), *returned);
            }
        } else {
            error = rtProperty(s, prop, in, inSize, out, outSize, returned);
        }
        reschedule(s, now);
        return error;
    }
    if (prop.Set == KSPROPSETID_Audio && prop.Id == kAudioPosition && prop.Flags == KSPROPERTY_TYPE_GET) {
        if (!s.def.rt.positionProperty)
            return kErrorNotFound;
        if (outSize < 16)
            return ERROR_INSUFFICIENT_BUFFER;
        // WriteOffset: the position (as the register has it); PlayOffset:
        // the converter's place, FifoBytes behind it (render) or ahead of
        // it (capture).
        const uint64_t position = s.passed(now) * s.blockAlign;
        uint64_t write = position;
        uint64_t play = s.render ? (position > s.fifoBytes() ? position - s.fifoBytes() : 0) : position + s.fifoBytes();
        if (s.ringBytes > 0) {
            write %= s.ringBytes;
            play %= s.ringBytes;
        }
        writeAt<uint64_t>(out, 0, play);
        writeAt<uint64_t>(out, 8, write);
        *returned = 16;
        return 0;
    }
    return kErrorSetNotFound;
}

KsPinRequest describe(DWORD code, const void* in, DWORD inSize, const void* out, DWORD outSize)
{
    KsPinRequest r;
    r.timeUs = detail::nowUs();
    r.code = code;
    r.inSize = inSize;
    r.outSize = outSize;
    if (code == IOCTL_KS_PROPERTY && in != nullptr && inSize >= sizeof(KSPROPERTY)) {
        KSPROPERTY prop;
        std::memcpy(&prop, in, sizeof prop);
        r.set = prop.Set;
        r.id = prop.Id;
        r.flags = prop.Flags;
        if (prop.Flags == KSPROPERTY_TYPE_SET && out != nullptr && outSize >= 4)
            r.value = readAt<ULONG>(out, 0);
    }
    if ((code == IOCTL_KS_READ_STREAM || code == IOCTL_KS_WRITE_STREAM) && out != nullptr && outSize >= 40) {
        r.frameExtent = readAt<ULONG>(out, kHeaderFrameExtent);
        r.dataUsed = readAt<ULONG>(out, kHeaderDataUsed);
    }
    return r;
}

// A READ_STREAM or WRITE_STREAM; the Win32 error, ERROR_IO_PENDING when queued.
DWORD streamRequest(Stream& s, DWORD code, void* out, DWORD outSize, OVERLAPPED* ov)
{
    const bool write = code == IOCTL_KS_WRITE_STREAM;
    if (s.interfaceId != KSINTERFACE_STANDARD_STREAMING || write != s.render
        || (s.access & (write ? FILE_WRITE_DATA : FILE_READ_DATA)) == 0)
        return ERROR_INVALID_FUNCTION;
    const DWORD headerBytes = wire32() ? 48 : 56;
    if (out == nullptr || outSize != headerBytes || readAt<ULONG>(out, 0) != headerBytes || ov == nullptr)
        return ERROR_INVALID_PARAMETER;
    Io io;
    io.ov = ov;
    io.header = static_cast<uint8_t*>(out);
    io.headerBytes = headerBytes;
    io.extent = readAt<ULONG>(out, kHeaderFrameExtent);
    io.used = readAt<ULONG>(out, kHeaderDataUsed);
    io.data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(readPointer(out, kHeaderData)));
    if (write && io.used > io.extent)
        return ERROR_INVALID_PARAMETER;
    if (io.extent > 0) {
        // The kernel probes the buffer: it must be the program's memory (a
        // 32-bit program's pointer that lies in no region is no memory).
        const bool known = detail::insideVirtualRegion(io.data);
        if (io.data == nullptr || (known && !detail::virtualRangeCommitted(io.data, io.extent))
            || (!known && process32Bit() && sizeof(void*) == 8)) {
            appendDebugOutput("simulated KS pin: stream request with a buffer outside committed memory\n");
            return ERROR_NOACCESS;
        }
    }
    io.frames = s.blockAlign == 0 ? 0 : (write ? io.used : io.extent) / s.blockAlign;

    auto& faults = machine().faults[s.key].stream;
    if (!faults.empty()) {
        auto fault = faults.front();
        faults.pop_front();
        switch (fault.first) {
        case KsStreamFault::FailNext: return fault.second != 0 ? fault.second : ERROR_GEN_FAILURE;
        case KsStreamFault::Late: io.lateUs = uint64_t(fault.second) * 1000; break;
        case KsStreamFault::Drop: io.drop = true; break;
        case KsStreamFault::Swap: io.swap = true; break;
        }
    }
    // The buffer is the device's now: it reads as poison until the device
    // records each frame.
    if (!write && io.data != nullptr && s.def.poisonCaptureBuffers)
        std::memset(io.data, kKsCapturePoison, io.extent);
    ++s.requests;
    s.queue.push_back(std::move(io));
    const uint64_t now = detail::nowUs();
    reschedule(s, now);
    return ERROR_IO_PENDING;
}

void closeStream(Stream& s)
{
    if (!s.open)
        return;
    const uint64_t now = detail::nowUs();
    service(s, now);
    s.open = false;
    auto& live = machine().live;
    live.erase(std::remove(live.begin(), live.end(), &s), live.end());
    updateMotion(s, now);
    cancelQueued(s);
    cancelProperties(s);
    if (s.notify != nullptr)
        CloseHandle(s.notify);
    s.notify = nullptr;
    s.notificationsDue.clear();
    detail::unmapDeviceMemory(s.ring, s.ringBytes);
    s.ring = nullptr;
    s.ringBytes = 0;
    detail::unmapDeviceMemory(s.reg, sizeof *s.reg);
    s.reg = nullptr;
    reschedule(s, now);   // late completions still come
    machine().closedWithData.push_back(s.instance);
    while (machine().closedWithData.size() > kClosedWithData) {
        if (auto old = streamOf(machine().closedWithData.front())) {
            old->rendered.clear();
            old->rendered.shrink_to_fit();
            old->segments.clear();
            old->log.clear();
            old->log.shrink_to_fit();
        }
        machine().closedWithData.pop_front();
    }
}

struct PinObject : FileObject {
    std::shared_ptr<Stream> stream;

    const char* kind() const override { return "ks-pin"; }

    BOOL deviceIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                         OVERLAPPED* ov) override
    {
        DWORD ignored = 0;
        if (returned == nullptr)
            returned = &ignored;
        *returned = 0;
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        Stream& s = *stream;
        KsPinRequest entry = describe(code, in, inSize, out, outSize);
        auto finish = [&](DWORD error) {
            entry.result = error;
            logRequest(s, entry);
            SetLastError(error);
            return error == 0 ? TRUE : FALSE;
        };
        if (!s.open)
            return finish(ERROR_INVALID_HANDLE);
        if (code == IOCTL_KS_READ_STREAM || code == IOCTL_KS_WRITE_STREAM)
            return finish(streamRequest(s, code, out, outSize, ov));
        if (code != IOCTL_KS_PROPERTY || in == nullptr || inSize < sizeof(KSPROPERTY))
            return finish(ERROR_INVALID_FUNCTION);
        // Logged as the filters' property requests are, so that a fault
        // sweep can name each one it fails.
        recordCall("IOCTL_KS_PROPERTY", "pin instance=" + std::to_string(s.instance) + " id=" + std::to_string(entry.id)
                                            + " in=" + std::to_string(inSize) + " out=" + std::to_string(outSize));
        uint32_t fault = 0;
        if (takeFailure("IOCTL_KS_PROPERTY", &fault))
            return finish(fault);
        if (s.def.propertyPendingUs != 0 && ov != nullptr) {
            auto pending = std::make_shared<PendingProperty>();
            pending->ov = ov;
            pending->in.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inSize);
            pending->out = out;
            pending->outSize = outSize;
            std::weak_ptr<Stream> weak = stream;
            std::weak_ptr<PendingProperty> weakPending = pending;
            pending->event = detail::scheduleEvent(detail::nowUs() + s.def.propertyPendingUs, [weak, weakPending] {
                std::lock_guard<std::recursive_mutex> g2(machine().lock);
                auto s = weak.lock();
                auto p = weakPending.lock();
                if (s == nullptr || p == nullptr)
                    return;
                auto& list = s->properties;
                list.erase(std::remove(list.begin(), list.end(), p), list.end());
                DWORD bytes = 0;
                DWORD error = property(*s, p->in.data(), static_cast<DWORD>(p->in.size()), p->out, p->outSize, &bytes);
                completeOverlapped(p->ov, error == 0 ? kStatusSuccess : kStatusNotSupported, bytes);
            });
            s.properties.push_back(pending);
            return finish(ERROR_IO_PENDING);
        }
        DWORD error = property(s, static_cast<uint8_t*>(in), inSize, out, outSize, returned);
        if (error == 0)
            completeOverlapped(ov, kStatusSuccess, *returned);
        return finish(error);
    }

    BOOL cancelIo() override
    {
        std::lock_guard<std::recursive_mutex> g(machine().lock);
        cancelQueued(*stream);
        cancelProperties(*stream);
        reschedule(*stream, detail::nowUs());
        return TRUE;
    }

    void closed() override
    {
        std::function<void()> released;
        {
            std::lock_guard<std::recursive_mutex> g(machine().lock);
            if (!stream->open)
                return;
            closeStream(*stream);
            released.swap(stream->released);
        }
        if (released)
            released();
    }
};

} // namespace

namespace detail {

std::shared_ptr<FileObject> ksNewPinObject(const KsPinKey& key, DWORD access, ULONG dataflow,
                                           const KSPIN_CONNECT* connect, const KsStreamingDef& def,
                                           std::function<void()> released)
{
    auto s = std::make_shared<Stream>();
    s->key = key;
    s->access = access;
    s->interfaceId = connect->Interface.Id;
    s->def = def;
    s->released = std::move(released);
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const uint8_t*>(connect + 1)
                                                             + sizeof(KSDATAFORMAT));
    s->channels = wave->nChannels;
    s->blockAlign = wave->nBlockAlign;
    s->rate = wave->nSamplesPerSec;
    s->render = dataflow == KSPIN_DATAFLOW_IN;
    auto object = std::make_shared<PinObject>();
    object->stream = s;
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    machine().streams.push_back(s);
    machine().live.push_back(s.get());
    s->instance = static_cast<KsPinInstance>(machine().streams.size());
    updateMotion(*s, nowUs());
    return object;
}

void ksUpdatePinDef(const KsPinKey& key, const KsStreamingDef& def)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    for (auto& s : machine().streams)
        if (s->key == key)
            s->def = def;
}

} // namespace detail

// ---------------------------------------------------------------------------
// Control API

std::vector<KsPinInstance> ksPinInstances()
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    std::vector<KsPinInstance> out;
    for (auto& s : machine().streams)
        out.push_back(s->instance);
    return out;
}

std::vector<KsPinInstance> ksPinInstancesOf(const KsPinKey& pin)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    std::vector<KsPinInstance> out;
    for (auto& s : machine().streams)
        if (s->key == pin)
            out.push_back(s->instance);
    return out;
}

KsPinInstance ksLatestPin(const KsPinKey& pin)
{
    auto all = ksPinInstancesOf(pin);
    return all.empty() ? 0 : all.back();
}

KsPinInstance ksPinInstanceOf(HANDLE pinHandle)
{
    auto object = objectAs<PinObject>(pinHandle);
    if (object == nullptr)
        return 0;
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    return object->stream->instance;
}

KsPinStatus ksPinStatus(KsPinInstance pin)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    KsPinStatus st;
    auto s = streamOf(pin);
    if (s == nullptr)
        return st;
    const uint64_t now = detail::nowUs();
    st.key = s->key;
    st.open = s->open;
    st.state = s->state;
    st.access = s->access;
    st.interfaceId = s->interfaceId;
    st.channels = s->channels;
    st.blockAlign = s->blockAlign;
    st.rate = s->rate;
    st.streamRequests = s->requests;
    st.completed = s->completed;
    st.cancelled = s->cancelled;
    st.pending = s->queue.size() + s->finished.size() + s->dropped.size();
    st.underruns = s->underruns;
    st.overruns = s->overruns;
    st.deviceFrames = static_cast<uint64_t>(std::floor(s->framesAt(now)));
    st.rtBufferBytes = s->ringBytes;
    st.rtNotification = s->notification;
    st.rtEventRegistered = s->notify != nullptr;
    st.rtNotifications = s->notifications;
    return st;
}

std::vector<KsPinRequest> ksPinRequests(KsPinInstance pin)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    auto s = streamOf(pin);
    return s == nullptr ? std::vector<KsPinRequest>() : std::vector<KsPinRequest>(s->log.begin(), s->log.end());
}

std::vector<KSSTATE> ksPinStates(KsPinInstance pin)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    auto s = streamOf(pin);
    return s == nullptr ? std::vector<KSSTATE>() : s->states;
}

std::vector<uint8_t> ksRenderedBytes(KsPinInstance pin)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    auto s = streamOf(pin);
    return s == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(s->rendered.begin(), s->rendered.end());
}

uint64_t ksRenderedByteCount(KsPinInstance pin)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    auto s = streamOf(pin);
    return s == nullptr ? 0 : s->renderedTotal;
}

void ksCapturePattern(uint64_t frame, WORD channels, WORD blockAlign, uint8_t* out)
{
    std::memset(out, 0, blockAlign);
    if (channels == 0)
        return;
    const size_t container = blockAlign / channels;
    for (WORD c = 0; c < channels; ++c) {
        uint32_t value = static_cast<uint32_t>(frame << 8) | c;
        for (size_t b = 0; b < container && b < 4; ++b)
            out[c * container + b] = static_cast<uint8_t>(value >> (8 * b));
    }
}

void injectKsStreamFault(const KsPinKey& pin, KsStreamFault fault, uint32_t value)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    machine().faults[pin].stream.emplace_back(fault, value);
}

void failKsPinState(const KsPinKey& pin, KSSTATE state, DWORD error)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    machine().faults[pin].states[state].push_back(error);
}

void setKsDeviceClock(DWORD devInst, const KsDeviceClockDef& clock)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    const uint64_t now = detail::nowUs();
    for (auto& s : machine().streams)
        if (s->key.devInst == devInst)
            service(*s, now);
    DeviceClock& c = clockOf(devInst);
    c.def = clock;
    c.random = clock.seed | 1;
    for (auto& s : machine().streams)
        if (s->key.devInst == devInst) {
            updateMotion(*s, now);
            reschedule(*s, now);
        }
}

void stallKsDevice(DWORD devInst, bool stalled)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    const uint64_t now = detail::nowUs();
    for (auto& s : machine().streams)
        if (s->key.devInst == devInst)
            service(*s, now);
    clockOf(devInst).stalled = stalled;
    for (auto& s : machine().streams)
        if (s->key.devInst == devInst) {
            updateMotion(*s, now);
            reschedule(*s, now);
        }
}

void connectKsLoopback(const KsPinKey& render, const KsPinKey& capture, uint32_t delayUs)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    machine().loopbacks[capture] = Loopback{render, delayUs};
}

void disconnectKsLoopback(const KsPinKey& capture)
{
    std::lock_guard<std::recursive_mutex> g(machine().lock);
    machine().loopbacks.erase(capture);
}

} // namespace sim
