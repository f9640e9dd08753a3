// simctl: changes the simulated machine of a running TESSARIL program (host
// builds) through its control channel.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Goes to stdout with status 0 for --help and to stderr with status 2 when no command is given.
// The command words listed here are not checked by main or send, so even a misspelt one is sent to
// the program.
const char* const usage =
    "Usage: simctl [--socket PATH | --pid PID] COMMAND...\n"
    "\n"
    "Changes the simulated machine of a running TESSARIL program (a host build\n"
    "that started its control channel) as a user or another program would.\n"
    "\n"
    "Commands:\n"
    "  status                    print plugged state, levels, mutes and OS type\n"
    "  plug                      plug the TESSARIL interface in\n"
    "  unplug                    unplug it: endpoints go to DEVICE_STATE_UNPLUGGED,\n"
    "                            the mixer and the USB device interface disappear\n"
    "  level in|out VALUE        set the input or output level (0.0 to 1.0) as\n"
    "                            another program would; fires the notification\n"
    "  mute in|out on|off        set the mute state the same way\n"
    "  usb opens|in-use|denied   how the USB interface answers CreateFile\n"
    "  fail NAME [CODE [SKIP]]   the next call of the Windows function NAME fails\n"
    "                            with CODE (COM methods as Interface::Method,\n"
    "                            e.g. IAudioEndpointVolume::SetMute), after SKIP calls\n"
    "\n"
    "Finding the program: --socket PATH, else --pid PID (the socket\n"
    "tessaril-sim-PID.sock), else $TESSARIL_SIM_CONTROL, else the only live\n"
    "tessaril-sim-*.sock in $XDG_RUNTIME_DIR (or /tmp when it is not set).\n"
    "\n"
    "The program's starting machine comes from the file that\n"
    "$TESSARIL_SIM_MACHINE names (\"key = value\" lines: os, tessaril,\n"
    "tessaril.input.level, tessaril.output.level, tessaril.input.mute,\n"
    "tessaril.output.mute, tessaril.usb, other-audio); without it one plugged\n"
    "TESSARIL interface beside an onboard audio device.\n"
    "\n"
    "Examples:\n"
    "  simctl unplug\n"
    "  simctl --pid 4242 level out 0.25\n"
    "  simctl mute in on\n"
    "\n"
    "Exit status: 0 when the program answered ok, 1 when it answered an error,\n"
    "2 when no program could be reached or the arguments are wrong.\n";

// A variable that is set but empty counts as unset. The --pid option and the search in liveSockets
// both build on this folder, so they look in the same place.
std::string runtimeDir()
{
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

// The live programs' sockets in the runtime folder.
std::vector<std::string> liveSockets()
{
    std::vector<std::string> found;
    std::string dir = runtimeDir();
    DIR* d = opendir(dir.c_str());
    // A folder that can't be opened gives an empty list, which main reports as no running program.
    if (d == nullptr) return found;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        const std::string prefix = "tessaril-sim-", suffix = ".sock";
        // The length test comes first: it demands at least one character between prefix and
        // suffix, and it keeps the unsigned subtraction in the last compare from wrapping on short
        // names. "tessaril-sim-4242.sock" has 22 characters against 13 + 5, which leaves "4242".
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
            || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        char* end = nullptr;
        long value = std::strtol(pid.c_str(), &end, 10);
        // The middle part must be a number to its end, so "42x" is skipped. Zero and negative
        // values must not reach kill, which takes them as process groups rather than one process.
        if (*end != '\0' || value <= 0) continue;
        // Signal 0 delivers nothing and only tests for existence. Any error other than ESRCH keeps
        // the socket: EPERM, for example, means the process exists but belongs to another user.
        if (kill(static_cast<pid_t>(value), 0) != 0 && errno == ESRCH) continue;   // a stale socket
        found.push_back(dir + "/" + name);
    }
    closedir(d);
    return found;
}

// Sends one command over its own connection and returns the exit status that main passes on.
int send(const std::string& path, const std::string& command)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps one byte of the fixed array for the terminating zero, which the memcpy below
    // copies along with the path.
    if (path.size() >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "simctl: socket path too long: %s\n", path.c_str());
        return 2;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // The message is printed before close, which could overwrite errno.
        std::fprintf(stderr, "simctl: cannot reach %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return 2;
    }
    std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "simctl: cannot write to %s\n", path.c_str());
        close(fd);
        return 2;
    }
    std::string answer;
    char buf[512];
    // Collects the answer until the peer closes, a call fails or 5 seconds pass without data. The
    // wait starts anew for each chunk, and text already received is kept and judged after a
    // timeout.
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (answer.empty()) {
        std::fprintf(stderr, "simctl: no answer from %s\n", path.c_str());
        return 2;
    }
    std::fputs(answer.c_str(), stdout);
    // Only the first two characters decide the status; the rest of the answer is just shown.
    return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Without this, writing to a connection the program has already closed would kill simctl by
    // signal; now write fails and send returns 2.
    std::signal(SIGPIPE, SIG_IGN);
    std::string path;
    int i = 1;
    // Options must come before the command, since the first other word ends the loop. With "--pid
    // 4242 level out 0.25", i stops at 3, on "level". If both --socket and --pid appear, the later
    // one wins.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (a == "--socket" && i + 1 < argc) {
            path = argv[++i];
        } else if (a == "--pid" && i + 1 < argc) {
            path = runtimeDir() + "/tessaril-sim-" + argv[++i] + ".sock";
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::string command;
    // Joins the remaining arguments with single spaces into the one line that send transmits, such
    // as "level out 0.25".
    for (; i < argc; ++i) command += (command.empty() ? "" : " ") + std::string(argv[i]);

    if (path.empty()) {
        if (const char* p = std::getenv("TESSARIL_SIM_CONTROL"); p != nullptr && *p != '\0') {
            path = p;
        } else {
            auto sockets = liveSockets();
            if (sockets.empty()) {
                std::fprintf(stderr, "simctl: no running program found in %s (see --help)\n", runtimeDir().c_str());
                return 2;
            }
            // With several candidates nothing is sent; the full paths are listed so that one can
            // be passed to --socket.
            if (sockets.size() > 1) {
                std::fprintf(stderr, "simctl: several programs are running; choose one with --socket:\n");
                for (auto& s : sockets) std::fprintf(stderr, "  %s\n", s.c_str());
                return 2;
            }
            path = sockets.front();
        }
    }
    return send(path, command);
}
