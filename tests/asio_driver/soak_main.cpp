// The soak as a program: hours of simulated streaming through the driver
// with plugs and unplugs, stalls, drift, rate changes and a misbehaving
// host, every buffer counted through the loopback cable (soak.h).
//
//   soak64 --hours 24            # the full run, about 24 simulated hours
//   soak64 --minutes 10 --seed 7 --verbose
//
// Exit code 0: every buffer came back, or was lost only where an injected
// fault explains it, every restart the driver reported has such a fault,
// and the driver gave back everything it took; 1: something did not.
#include "soak.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage()
{
    std::printf(
        "usage: soak [--hours H | --minutes M | --seconds S] [--seed N] [--buffer FRAMES]\n"
        "            [--gap MS] [--no-heartbeat] [--verbose]\n"
        "  --hours/--minutes/--seconds  simulated streaming time (default 1 minute)\n"
        "  --seed N                     the injected events' order and sizes (default 1)\n"
        "  --buffer FRAMES              the host's buffer size (default: the driver's preferred)\n"
        "  --gap MS                     mean simulated time between injected events (default 20000)\n"
        "  --no-heartbeat               without the driver's heartbeat stall test\n"
        "  --verbose                    every injected event, and progress each simulated hour\n");
}

bool number(const char* text, double* out)
{
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end != text && *end == '\0' && *out >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    lumbrel_test::SoakOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        double value = 0;
        auto valueOf = [&](double* v) { return i + 1 < argc && number(argv[++i], v); };
        if (arg == "--hours" && valueOf(&value))
            options.simulatedMs = static_cast<uint64_t>(value * 3'600'000);
        else if (arg == "--minutes" && valueOf(&value))
            options.simulatedMs = static_cast<uint64_t>(value * 60'000);
        else if (arg == "--seconds" && valueOf(&value))
            options.simulatedMs = static_cast<uint64_t>(value * 1000);
        else if (arg == "--seed" && valueOf(&value))
            options.seed = static_cast<uint64_t>(value);
        else if (arg == "--buffer" && valueOf(&value))
            options.bufferSize = static_cast<int32_t>(value);
        else if (arg == "--gap" && valueOf(&value) && value >= 1)
            options.meanGapMs = static_cast<uint32_t>(value);
        else if (arg == "--no-heartbeat")
            options.heartbeat = false;
        else if (arg == "--verbose")
            options.verbose = true;
        else {
            usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    lumbrel_test::Soak soak(options);
    const lumbrel_test::SoakReport report = soak.run();
    std::fputs(report.text().c_str(), stdout);
    return report.ok() ? 0 : 1;
}
