// The driver module registered as a user installs it: regsvr32 of the
// module's own bitness (a 32-bit process finds the 32-bit one behind its
// system folder), then the registry read back in the module's registry view,
// then unregistered.
#include "wine_support.h"

#include <optional>

using namespace lumbrel_wine;

namespace {

// Runs regsvr32 silently on the module; its exit code, or -1 when it could
// not be started or did not end within a minute.
int regsvr32(const std::string& arguments)
{
    char system[MAX_PATH] = {};
    UINT length = GetSystemDirectoryA(system, sizeof system);
    std::string command = "\"" + std::string(system, length) + "\\regsvr32.exe\" /s " + arguments;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &code);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

bool machineKeyExists(const std::string& path, REGSAM view)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// A REG_SZ value whose size counts its terminator; nullopt when the key or
// value is missing or is anything else.
std::optional<std::string> machineString(const std::string& path, const char* name, REGSAM view)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return std::nullopt;
    char data[1024] = {};
    DWORD size = sizeof data - 1, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ || size == 0 || data[size - 1] != '\0')
        return std::nullopt;
    return std::string(data, size - 1);
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

const std::string AsioKey = std::string("SOFTWARE\\ASIO\\") + DriverName;
const std::string ClassKey = std::string("SOFTWARE\\Classes\\CLSID\\") + ClassIdText;
const std::string InprocKey = ClassKey + "\\InprocServer32";

class Registration : public ::testing::Test {
protected:
    // Whatever an earlier run left is gone first.
    void SetUp() override { regsvr32("/u " + quoted(moduleFile())); }
    void TearDown() override { regsvr32("/u " + quoted(moduleFile())); }
};

} // namespace

TEST_F(Registration, WritesTheAsioAndClassKeysInTheModulesOwnView)
{
    ASSERT_FALSE(machineKeyExists(AsioKey, OwnView));
    ASSERT_EQ(0, regsvr32(quoted(moduleFile())));

    EXPECT_EQ(ClassIdText, machineString(AsioKey, "CLSID", OwnView).value_or("<missing>"));
    EXPECT_EQ(DriverName, machineString(AsioKey, "Description", OwnView).value_or("<missing>"));
    EXPECT_EQ(DriverName, machineString(ClassKey, nullptr, OwnView).value_or("<missing>"));
    EXPECT_EQ("Apartment", machineString(InprocKey, "ThreadingModel", OwnView).value_or("<missing>"));
    // The path the module was loaded by: the one given to regsvr32.
    EXPECT_EQ(lower(moduleFile()), lower(machineString(InprocKey, nullptr, OwnView).value_or("<missing>")));

    // A host of the other bitness does not see this driver.
    EXPECT_FALSE(machineKeyExists(AsioKey, OtherView));
}

TEST_F(Registration, ARepeatedRegistrationOverwritesAndLeavesOneEntry)
{
    ASSERT_EQ(0, regsvr32(quoted(moduleFile())));
    ASSERT_EQ(0, regsvr32(quoted(moduleFile())));
    EXPECT_EQ(ClassIdText, machineString(AsioKey, "CLSID", OwnView).value_or("<missing>"));

    // The ASIO key holds exactly its two values and no subkey.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, AsioKey.c_str(), 0, KEY_READ | OwnView, &key));
    DWORD subkeys = 0, values = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(key);
    EXPECT_EQ(0u, subkeys);
    EXPECT_EQ(2u, values);
}

TEST_F(Registration, UnregistrationRemovesEveryKeyAndSucceedsWhenNothingIsRegistered)
{
    ASSERT_EQ(0, regsvr32(quoted(moduleFile())));
    ASSERT_TRUE(machineKeyExists(InprocKey, OwnView));

    EXPECT_EQ(0, regsvr32("/u " + quoted(moduleFile())));
    EXPECT_FALSE(machineKeyExists(AsioKey, OwnView));
    EXPECT_FALSE(machineKeyExists(InprocKey, OwnView));
    EXPECT_FALSE(machineKeyExists(ClassKey, OwnView));
    // The ASIO folder itself stays for other drivers.
    EXPECT_TRUE(machineKeyExists("SOFTWARE\\ASIO", OwnView));

    EXPECT_EQ(0, regsvr32("/u " + quoted(moduleFile())));
}
