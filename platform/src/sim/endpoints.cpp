// The simulated machine's audio endpoints (state, name, level, mute) and the
// notification thread that tells registered Core Audio clients of changes.
#include "sim/endpoint_model.h"
#include "sim/hooks.h"
#include "sim/objects.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

namespace sim {
namespace {

// Notification thread -----------------------------------------------------
// One worker runs the queued deliveries in order. A callback is called only
// while it is registered; unregistering waits for a delivery in progress, so
// no callback runs after its owner has unregistered it.
class Notifier {
public:
    // Sets stop_ under the lock so the worker cannot miss it between its test and its wait, then
    // joins; a task already running finishes first.
    ~Notifier()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Starts the thread with the first task, so a run without notifications has no worker. Once
    // stop_ is set, tasks are dropped.
    void post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stop_) return;
        queue_.push_back(std::move(task));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_all();
    }

    void flush()
    {
        // The notification thread would wait for its own task to end, so a flush from inside a
        // callback returns at once.
        if (onThread()) return;
        std::unique_lock<std::mutex> g(lock_);
        // An empty queue is not enough: the task taken last may still be running, which busy_
        // shows.
        idle_.wait(g, [this] { return queue_.empty() && busy_ == 0; });
    }

    bool onThread()
    {
        std::lock_guard<std::mutex> g(lock_);
        return thread_.joinable() && std::this_thread::get_id() == thread_.get_id();
    }

    // Held by the notification thread while it calls one callback.
    std::mutex delivery;

private:
    void run()
    {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;   // at exit: what is still queued is dropped
            auto task = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            // Released while the task runs, so callbacks can post further work and other threads
            // can queue theirs.
            g.unlock();
            task();
            g.lock();
            --busy_;
            idle_.notify_all();
        }
    }

    // Guards the queue, thread_, busy_ and stop_. It is separate from delivery, which is held
    // around one callback.
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> queue_;
    std::thread thread_;
    size_t busy_ = 0;
    bool stop_ = false;
};

Notifier& notifier()
{
    static Notifier n;
    return n;
}

} // namespace

namespace detail {

Endpoints& endpoints()
{
    static Endpoints e;
    return e;
}

// The pointer goes into the list's vector, so it holds only while the lock is kept: adding or
// removing an endpoint can move the entries.
EndpointDef* findLocked(const std::string& id)
{
    for (auto& e : endpoints().list)
        if (e.id == id) return &e;
    return nullptr;
}

// Waits out a delivery in progress (not from the notification thread itself).
void waitForDelivery()
{
    if (notifier().onThread()) return;
    // Taking and dropping the mutex is the whole wait: once it is free, the callback that was
    // running has returned, and later ones check their registration again.
    std::lock_guard<std::mutex> g(notifier().delivery);
}

void notifyClients(std::function<void(IMMNotificationClient*)> call)
{
    notifier().post([call] {
        std::vector<IMMNotificationClient*> snapshot;
        {
            std::lock_guard<std::mutex> g(endpoints().lock);
            snapshot = endpoints().clients;
        }
        for (auto* c : snapshot) {
            // Taken before the check, so a client dropped from the list before this point is
            // skipped, and one dropped later can be waited for with waitForDelivery.
            std::lock_guard<std::mutex> d(notifier().delivery);
            {
                std::lock_guard<std::mutex> g(endpoints().lock);
                auto& cl = endpoints().clients;
                if (std::find(cl.begin(), cl.end(), c) == cl.end()) continue;
            }
            call(c);
        }
    });
}

void notifyVolume(const std::string& id, GUID context)
{
    notifier().post([id, context] {
        std::vector<VolumeRegistration> snapshot;
        {
            std::lock_guard<std::mutex> g(endpoints().lock);
            for (auto& r : endpoints().volumeCallbacks)
                if (r.endpointId == id) snapshot.push_back(r);
        }
        for (auto& r : snapshot) {
            std::lock_guard<std::mutex> d(notifier().delivery);
            AUDIO_VOLUME_NOTIFICATION_DATA data;
            std::memset(&data, 0, sizeof(data));
            data.guidEventContext = context;
            {
                std::lock_guard<std::mutex> g(endpoints().lock);
                auto& vc = endpoints().volumeCallbacks;
                // Owner and callback must both match, since the list can hold one callback under
                // several owners.
                bool still = std::any_of(vc.begin(), vc.end(), [&](const VolumeRegistration& x) {
                    return x.owner == r.owner && x.callback == r.callback;
                });
                EndpointDef* e = findLocked(id);
                if (!still || e == nullptr) continue;
                data.bMuted = e->mute ? TRUE : FALSE;
                data.fMasterVolume = e->level;
                data.nChannels = 1;
                data.afChannelVolumes[0] = e->level;
            }
            r.callback->OnNotify(&data);
        }
    });
}

} // namespace detail

namespace {

using namespace detail;

const bool registered = addResetHook([] {
    // Flushed before e.lock is taken, because the queued deliveries need that lock to finish.
    notifier().flush();
    auto& e = endpoints();
    std::lock_guard<std::mutex> g(e.lock);
    e.list.clear();
    e.volumeCallbacks.clear();
    e.clients.clear();
});

} // namespace

// A duplicate id is ignored and tells no one. The notification is posted after the lock is
// dropped, with the UTF-16 id held by the task, so the pointer stays valid for the call.
void addEndpoint(const EndpointDef& desc)
{
    {
        std::lock_guard<std::mutex> g(endpoints().lock);
        if (findLocked(desc.id) != nullptr) return;
        endpoints().list.push_back(desc);
    }
    std::u16string id = toUtf16(desc.id);
    notifyClients([id](IMMNotificationClient* c) { c->OnDeviceAdded(id.c_str()); });
}

void removeEndpoint(const std::string& id)
{
    {
        std::lock_guard<std::mutex> g(endpoints().lock);
        auto& l = endpoints().list;
        auto it = std::find_if(l.begin(), l.end(), [&](const EndpointDef& e) { return e.id == id; });
        if (it == l.end()) return;
        l.erase(it);
    }
    std::u16string wid = toUtf16(id);
    notifyClients([wid](IMMNotificationClient* c) { c->OnDeviceRemoved(wid.c_str()); });
}

void setEndpointState(const std::string& id, DWORD state)
{
    {
        std::lock_guard<std::mutex> g(endpoints().lock);
        EndpointDef* e = findLocked(id);
        // Setting the state it already has sends no notification, unlike level and mute, which
        // notify on every successful call.
        if (e == nullptr || e->state == state) return;
        e->state = state;
    }
    std::u16string wid = toUtf16(id);
    notifyClients([wid, state](IMMNotificationClient* c) { c->OnDeviceStateChanged(wid.c_str(), state); });
}

void setEndpointFriendlyName(const std::string& id, const std::string& name)
{
    std::lock_guard<std::mutex> g(endpoints().lock);
    if (EndpointDef* e = findLocked(id)) e->friendlyName = name;
}

bool setEndpointVolume(const std::string& id, float level)
{
    {
        std::lock_guard<std::mutex> g(endpoints().lock);
        EndpointDef* e = findLocked(id);
        if (e == nullptr) return false;
        // Clamped to 0..1, so 1.5 is stored as 1.0 and -0.2 as 0.0.
        e->level = std::min(1.0f, std::max(0.0f, level));
    }
    notifyVolume(id, GUID{0x5e1e0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}});
    return true;
}

bool setEndpointMute(const std::string& id, bool mute)
{
    {
        std::lock_guard<std::mutex> g(endpoints().lock);
        EndpointDef* e = findLocked(id);
        if (e == nullptr) return false;
        e->mute = mute;
    }
    notifyVolume(id, GUID{0x5e1e0001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}});
    return true;
}

// Either pointer may be null when the caller wants only the other value.
bool endpointVolume(const std::string& id, float* level, bool* mute)
{
    std::lock_guard<std::mutex> g(endpoints().lock);
    EndpointDef* e = findLocked(id);
    if (e == nullptr) return false;
    if (level) *level = e->level;
    if (mute) *mute = e->mute;
    return true;
}

bool endpointState(const std::string& id, DWORD* state)
{
    std::lock_guard<std::mutex> g(endpoints().lock);
    EndpointDef* e = findLocked(id);
    if (e == nullptr) return false;
    if (state) *state = e->state;
    return true;
}

size_t volumeCallbackCount()
{
    std::lock_guard<std::mutex> g(endpoints().lock);
    return endpoints().volumeCallbacks.size();
}

size_t notificationClientCount()
{
    std::lock_guard<std::mutex> g(endpoints().lock);
    return endpoints().clients.size();
}

void flushNotifications() { notifier().flush(); }
bool onNotificationThread() { return notifier().onThread(); }

} // namespace sim
