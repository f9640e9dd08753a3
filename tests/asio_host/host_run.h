// Runs the test ASIO host program on a simulated machine and reads its
// "key: value" report.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace asio_host_test {

// Runs the host program through the shell and turns what it prints into a `Report` that tests
// query by key. A test first writes a machine description with `machineFile`, then hands the
// returned path to `runHost`, which blocks until the program ends. Output lines without a key stay
// in `text` only. A machine name used twice overwrites the earlier file.
struct Report {
    int exitCode = -1;
    std::string text;
    std::map<std::string, std::string> values;   // the last value of each key
    // Kept as a list because `values` would hold only the last failure.
    std::vector<std::string> failures;

    bool has(const std::string& key) const { return values.count(key) != 0; }
    // A missing key yields a visible marker and adds no entry, so a comparison fails with a
    // readable message.
    std::string operator[](const std::string& key) const
    {
        auto it = values.find(key);
        return it == values.end() ? std::string("<missing>") : it->second;
    }
    double number(const std::string& key) const
    {
        auto it = values.find(key);
        if (it == values.end()) {
            ADD_FAILURE() << "the report has no " << key;
            // The test is already marked as failed; this value only lets it run on.
            return -1e300;
        }
        return std::strtod(it->second.c_str(), nullptr);
    }
};

inline std::string shellQuoted(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A machine description file for $TESSARIL_SIM_MACHINE.
inline std::string machineFile(const std::string& name, const std::string& text)
{
    std::string path = ::testing::TempDir() + "asio_host_" + name + ".machine";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the host opens the file.
    std::ofstream(path) << text;
    return path;
}

inline Report runHost(const std::string& machine, const std::vector<std::string>& arguments)
{
    std::string command = "TESSARIL_SIM_MACHINE=" + shellQuoted(machine) + " " + shellQuoted(ASIO_HOST_PROGRAM);
    for (const std::string& a : arguments)
        command += " " + shellQuoted(a);
    command += " 2>&1";
    Report r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return r;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string l = line;
        r.text += l;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        // Splits at the first separator, so a value may itself contain one.
        size_t colon = l.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string key = l.substr(0, colon), value = l.substr(colon + 2);
        r.values[key] = value;
        if (key == "failure")
            r.failures.push_back(value);
    }
    int status = pclose(pipe);
    // -1 stands for any end without an exit status, the same value as when the pipe could not be
    // opened.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace asio_host_test
