// The simulated machine's description file and its control channel.
#include "sim/machine_file.h"

#include "platform/winapi.h"
#include "sim/ks_devices.h"
#include "sim/machine.h"
#include "sim/system.h"
#include "sim/tessaril.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {
namespace {

// Builds the simulated machine from a "key = value" text and lets another process change it while
// it runs. The text is parsed into a MachineDescription, which is applied by resetting the machine
// and installing devices. Control commands arrive on a Unix socket, are read by one background
// thread, and go through executeControlCommand, which shares the small value parsers with the
// description file. Starting and stopping the channel are serialised by the lock in Channel, and a
// pipe wakes the thread when it has to end.
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Accepts a number only if it uses up the whole text, so "0.5x" fails. *out is written only on
// success.
bool parseLevel(const std::string& text, float* out)
{
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // The range test is written as a negated "inside" check so that NaN, for which both
    // comparisons are false, is rejected too.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || !(v >= 0.0 && v <= 1.0))
        return false;
    *out = static_cast<float>(v);
    return true;
}

bool parseOnOff(const std::string& text, bool* out)
{
    if (text == "on" || text == "1" || text == "yes") { *out = true; return true; }
    if (text == "off" || text == "0" || text == "no") { *out = false; return true; }
    return false;
}

// Base 0 lets the value be written in hex or decimal: "0x4105" and "16645" give the same result.
bool parseOsType(const std::string& text, int* out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // The empty check matters because strtoul turns empty text into 0, which the next line would
    // accept.
    if (text.empty() || *end != '\0' || errno != 0) return false;
    if (v != 0 && v != 0x4105 && v != 0x4106 && v != 0x4107 && v != 0x4108) return false;
    *out = static_cast<int>(v);
    return true;
}

// Turns the word into the Win32 error code that opening the USB side is to give, with 0 for
// success.
bool parseUsb(const std::string& text, unsigned long* out)
{
    if (text == "opens") { *out = 0; return true; }
    if (text == "in-use") { *out = ERROR_SHARING_VIOLATION; return true; }
    if (text == "denied") { *out = ERROR_ACCESS_DENIED; return true; }
    return false;
}

std::string formatLevel(float v)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(v));
    return buf;
}

} // namespace

// Fills a local description and copies it out only at the end, so a failed parse leaves *out as it
// was. Keys that are not given keep their defaults, and a repeated key takes its last value.
bool parseMachineDescription(const std::string& text, MachineDescription* out, std::string* error)
{
    MachineDescription d;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    auto fail = [&](const std::string& why) {
        if (error) *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, raw)) {
        ++number;
        // Without a '#', find gives npos and substr keeps the whole line. A '#' starts a comment
        // wherever it stands, so no value can contain one.
        std::string line = raw.substr(0, raw.find('#'));
        line = trim(line);
        if (line.empty()) continue;
        // Splits at the first '='; later ones stay in the value.
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected \"key = value\"");
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        bool ok = true;
        if (key == "os") ok = parseOsType(value, &d.operatingSystemType);
        else if (key == "tessaril") {
            if (value == "plugged") d.tessaril = MachineDescription::Tessaril::plugged;
            else if (value == "unplugged") d.tessaril = MachineDescription::Tessaril::unplugged;
            else if (value == "absent") d.tessaril = MachineDescription::Tessaril::absent;
            else ok = false;
        } else if (key == "tessaril.input.level") ok = parseLevel(value, &d.inputLevel);
        else if (key == "tessaril.output.level") ok = parseLevel(value, &d.outputLevel);
        else if (key == "tessaril.input.mute") ok = parseOnOff(value, &d.inputMute);
        else if (key == "tessaril.output.mute") ok = parseOnOff(value, &d.outputMute);
        else if (key == "tessaril.usb") ok = parseUsb(value, &d.usbOpenError);
        else if (key == "other-audio") ok = parseOnOff(value, &d.otherAudio);
        else if (key == "audio-devices") {
            ok = ksCatalogueListValid(value);
            d.audioDevices = value;
        }
        else return fail("unknown setting \"" + key + "\"");
        if (!ok) return fail("bad value \"" + value + "\" for " + key);
    }
    if (out) *out = d;
    return true;
}

void applyMachineDescription(const MachineDescription& d)
{
    // Has to come first: the reset hooks clear device lists, and would undo anything installed
    // before them.
    reset();
    setOperatingSystemType(d.operatingSystemType);
    if (d.otherAudio) installOtherAudioDevice();
    // For an absent interface the level, mute and USB settings of the description are not applied.
    if (d.tessaril != MachineDescription::Tessaril::absent) {
        installTessaril(d.tessaril == MachineDescription::Tessaril::plugged);
        setTessarilLevel(true, d.inputLevel);
        setTessarilLevel(false, d.outputLevel);
        setTessarilMute(true, d.inputMute);
        setTessarilMute(false, d.outputMute);
        setTessarilUsbOpenError(static_cast<DWORD>(d.usbOpenError));
    }
    addKsCatalogueDevices(d.audioDevices);
}

// Applies a machine in every case. With the variable unset or empty that is the default one and
// the result is true; with an unreadable or malformed file it is also the default one, but the
// result is false and *error gives the reason.
bool loadMachineFromEnvironment(std::string* error)
{
    MachineDescription d;
    const char* path = std::getenv("TESSARIL_SIM_MACHINE");
    bool ok = true;
    if (path != nullptr && *path != '\0') {
        std::ifstream file(path);
        std::stringstream text;
        if (!file) {
            ok = false;
            if (error) *error = std::string("cannot read ") + path;
        } else {
            text << file.rdbuf();
            std::string why;
            if (!parseMachineDescription(text.str(), &d, &why)) {
                ok = false;
                d = MachineDescription();
                if (error) *error = std::string(path) + ": " + why;
            }
        }
    }
    applyMachineDescription(d);
    return ok;
}

// Splits the line at whitespace and matches the command by name and word count, so "plug now" ends
// up as an unknown command. Replies start with "ok" or "error:" and carry no newline; serve() adds
// it.
std::string executeControlCommand(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "error: empty command";
    const std::string& cmd = words[0];
    auto direction = [&](const std::string& w, bool* isInput) {
        if (w == "in" || w == "input") { *isInput = true; return true; }
        if (w == "out" || w == "output") { *isInput = false; return true; }
        return false;
    };

    if (cmd == "status" && words.size() == 1) {
        char os[16];
        std::snprintf(os, sizeof(os), "0x%04x", static_cast<unsigned>(operatingSystemType()));
        // A reply looks like "ok plugged=1 input=0.500 input-mute=0 output=1.000 output-mute=0
        // os=0x4105".
        return std::string("ok plugged=") + (tessarilPlugged() ? "1" : "0")
             + " input=" + formatLevel(tessarilLevel(true)) + " input-mute=" + (tessarilMute(true) ? "1" : "0")
             + " output=" + formatLevel(tessarilLevel(false))
             + " output-mute=" + (tessarilMute(false) ? "1" : "0") + " os=" + os;
    }
    if (cmd == "plug" && words.size() == 1) {
        plugTessaril();
        return "ok";
    }
    if (cmd == "unplug" && words.size() == 1) {
        unplugTessaril();
        return "ok";
    }
    if (cmd == "level" && words.size() == 3) {
        bool isInput = false;
        float level = 0.0f;
        if (!direction(words[1], &isInput)) return "error: direction is in or out";
        if (!parseLevel(words[2], &level)) return "error: level is 0.0 to 1.0";
        // Checked after the arguments, so a mistyped command is reported as such even on a machine
        // without the interface.
        if (!tessarilInstalled()) return "error: no TESSARIL interface on this machine";
        setTessarilLevel(isInput, level);
        return "ok";
    }
    if (cmd == "mute" && words.size() == 3) {
        bool isInput = false, mute = false;
        if (!direction(words[1], &isInput)) return "error: direction is in or out";
        if (!parseOnOff(words[2], &mute)) return "error: mute is on or off";
        if (!tessarilInstalled()) return "error: no TESSARIL interface on this machine";
        setTessarilMute(isInput, mute);
        return "ok";
    }
    if (cmd == "usb" && words.size() == 2) {
        unsigned long err = 0;
        if (!parseUsb(words[1], &err)) return "error: usb opens, in-use or denied";
        setTessarilUsbOpenError(static_cast<DWORD>(err));
        return "ok";
    }
    // "fail waveOutOpen 4 2" queues result 4 under that name: takeFailure lets two calls pass and
    // hands 4 to the third.
    if (cmd == "fail" && words.size() >= 2 && words.size() <= 4) {
        // COM methods ("IMMDevice::Activate") fail with E_FAIL, functions with 1
        // (MMSYSERR_ERROR, ERROR_INVALID_FUNCTION) unless a code is given.
        unsigned long code = words[1].find("::") != std::string::npos ? 0x80004005ul : 1ul;
        long skip = 0;
        char* end = nullptr;
        if (words.size() >= 3) {
            errno = 0;
            code = std::strtoul(words[2].c_str(), &end, 0);
            // unsigned long can be wider than 32 bits, so the range is checked before the cast to
            // uint32_t could cut the code short.
            if (*end != '\0' || errno != 0 || code > 0xFFFFFFFFul) return "error: bad failure code";
        }
        if (words.size() == 4) {
            errno = 0;
            skip = std::strtol(words[3].c_str(), &end, 0);
            if (*end != '\0' || errno != 0 || skip < 0 || skip > 1000000) return "error: bad skip count";
        }
        injectFailure(words[1], static_cast<uint32_t>(code), static_cast<int>(skip));
        return "ok";
    }
    return "error: unknown command \"" + line + "\" (try: status, plug, unplug, level in|out V, mute in|out on|off, "
           "usb opens|in-use|denied, fail NAME [CODE [SKIP]])";
}

// Control channel ------------------------------------------------------------
namespace {

// The lock covers starting and stopping. A joinable thread marks a started channel, whose
// descriptors and path stay valid until stopControlChannel has joined it.
struct Channel {
    std::mutex lock;
    std::thread thread;
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    std::string path;
};

Channel& channel()
{
    static Channel c;
    return c;
}

// Stops the channel at exit; made first so that it is destroyed last.
struct ChannelStopper {
    ChannelStopper() { channel(); }
    // Destroying a joinable std::thread terminates the program, so the thread must be joined while
    // Channel still exists.
    ~ChannelStopper() { stopControlChannel(); }
} stopper;

// Handles one client at a time, one command per connection. It gets its descriptors by value and
// never takes the channel lock, which lets stopControlChannel hold that lock while joining.
void serve(int listenFd, int stopFd)
{
    for (;;) {
        // Waits without a timeout on both descriptors; a byte in the stop pipe is what ends an
        // idle wait.
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        // One command line of at most 4 KiB, read within a second.
        std::string line;
        char buf[512];
        while (line.size() < 4096 && line.find('\n') == std::string::npos) {
            pollfd p = {fd, POLLIN, 0};
            // A timeout, an error or the client closing its end stops the reading, and what has
            // arrived so far is run as the command, so the final newline is optional.
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        // Only the first line counts: "plug\nunplug\n" plugs and drops the rest.
        line = trim(line.substr(0, line.find('\n')));
        std::string answer = executeControlCommand(line) + "\n";
        ssize_t ignored = write(fd, answer.data(), answer.size());
        (void)ignored;
        close(fd);
    }
}

} // namespace

// An explicit path wins. Otherwise the process id keeps simulators in the same directory apart, as
// in "/tmp/tessaril-sim-42.sock" for process 42.
std::string controlSocketPath()
{
    if (const char* p = std::getenv("TESSARIL_SIM_CONTROL"); p != nullptr && *p != '\0') return p;
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string base = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    return base + "/tessaril-sim-" + std::to_string(getpid()) + ".sock";
}

bool startControlChannel(std::string* error)
{
    auto& c = channel();
    std::lock_guard<std::mutex> g(c.lock);
    // A second start succeeds and keeps the existing socket, even if the environment now names
    // another path.
    if (c.thread.joinable()) return true;
    std::string path = controlSocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Uses >= because the terminating zero must fit into sun_path as well.
    if (path.size() >= sizeof(addr.sun_path)) {
        if (error) *error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // bind fails if the path exists, so a socket file left by an earlier run has to go first.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
        // The message is built before close(), which may change errno.
        if (error) *error = path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    if (pipe(c.stopPipe) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        close(fd);
        // bind has already created the socket file, so this failure path must remove it too.
        unlink(path.c_str());
        return false;
    }
    c.listenFd = fd;
    c.path = path;
    // Started last, once both the socket and the pipe exist, so the thread never sees a half-built
    // channel.
    c.thread = std::thread(serve, fd, c.stopPipe[0]);
    return true;
}

// Does nothing if the channel is not started, so an explicit stop followed by the one at exit is
// fine. Afterwards the channel can be started again.
void stopControlChannel()
{
    auto& c = channel();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.thread.joinable()) return;
    char byte = 1;
    ssize_t ignored = write(c.stopPipe[1], &byte, 1);
    (void)ignored;
    // Join before closing: the thread may still be polling these descriptors, and a closed number
    // could be reused for something else. A client being served is finished first.
    c.thread.join();
    close(c.listenFd);
    close(c.stopPipe[0]);
    close(c.stopPipe[1]);
    unlink(c.path.c_str());
    c.listenFd = -1;
    c.stopPipe[0] = c.stopPipe[1] = -1;
}

} // namespace sim
