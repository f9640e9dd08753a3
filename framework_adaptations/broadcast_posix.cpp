// Broadcasts between the user's processes on Linux, where the framework has
// no message windows to send WM_COPYDATA to: every process with a message
// manager binds a datagram socket named after its process id in a private
// folder of the user's runtime directory; a broadcast sends the text to every
// other socket there. The receiver hands each text to the message manager's
// broadcast listeners on the message thread, as WM_COPYDATA does on Windows.
#include "framework_adaptations/framework_hooks.h"

#include <juce_events/juce_events.h>

#ifdef _WIN32

namespace tessaril {
void startBroadcastReceiver() {}
void broadcastToOtherProcesses (const juce::String&) {}
} // namespace tessaril

#else

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessaril {
namespace {

constexpr std::size_t maxBroadcastBytes = 60000;

std::string broadcastFolder()
{
    std::string base;
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        base = runtime;
    else
        base = "/tmp";

    std::string folder = base + "/tessaril-broadcast-" + std::to_string (getuid());
    if (mkdir (folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};

    struct stat info {};
    if (lstat (folder.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode) || info.st_uid != getuid())
        return {};   // not ours: never talk through someone else's folder

    return folder;
}

bool makeAddress (const std::string& path, sockaddr_un& address)
{
    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof (address.sun_path))
        return false;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

class BroadcastMessage : public juce::CallbackMessage
{
public:
    explicit BroadcastMessage (juce::String text) : message (std::move (text)) {}

    void messageCallback() override
    {
        if (auto* manager = juce::MessageManager::getInstanceWithoutCreating())
            manager->deliverBroadcastMessage (message);
    }

private:
    juce::String message;
};

class BroadcastReceiver : public juce::DeletedAtShutdown,
                          public juce::Thread
{
public:
    BroadcastReceiver() : juce::Thread ("BroadcastReceiver")
    {
        const std::string folder = broadcastFolder();
        if (folder.empty())
            return;

        path = folder + "/" + std::to_string (getpid());
        sockaddr_un address;
        if (! makeAddress (path, address))
            return;

        socketFd = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socketFd < 0)
            return;

        unlink (path.c_str());   // left by a dead process with our id
        if (bind (socketFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
        {
            close (socketFd);
            socketFd = -1;
            return;
        }

        startThread();
    }

    ~BroadcastReceiver() override
    {
        stopThread (-1);
        if (socketFd >= 0)
        {
            close (socketFd);
            unlink (path.c_str());
        }
    }

    void run() override
    {
        std::vector<char> buffer (maxBroadcastBytes + 1);

        while (! threadShouldExit())
        {
            pollfd descriptor { socketFd, POLLIN, 0 };
            if (poll (&descriptor, 1, 100) <= 0)
                continue;

            const ssize_t received = recv (socketFd, buffer.data(), maxBroadcastBytes, 0);
            if (received < 0)
                continue;

            (new BroadcastMessage (juce::String::fromUTF8 (buffer.data(), static_cast<int> (received))))->post();
        }
    }

private:
    std::string path;
    int socketFd = -1;
};

} // namespace

void startBroadcastReceiver()
{
    new BroadcastReceiver();   // owned by the shutdown list
}

void broadcastToOtherProcesses (const juce::String& message)
{
    const std::string folder = broadcastFolder();
    if (folder.empty())
        return;

    const std::string text = message.toStdString().substr (0, maxBroadcastBytes);
    const std::string own = std::to_string (getpid());

    const int fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;

    // As a receiving window on Windows, each receiver gets up to 8000 ms: a
    // stopped process with a full queue must not hold the sender forever.
    timeval limit {};
    limit.tv_sec = 8;
    setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof (limit));

    if (DIR* dir = opendir (folder.c_str()))
    {
        while (dirent* entry = readdir (dir))
        {
            const std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos || name == own)
                continue;

            const std::string path = folder + "/" + name;
            sockaddr_un address;
            if (! makeAddress (path, address))
                continue;

            if (sendto (fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*> (&address), sizeof (address)) < 0
                && errno == ECONNREFUSED)
                unlink (path.c_str());   // nobody listens there any more
        }
        closedir (dir);
    }

    close (fd);
}

} // namespace tessaril

#endif
