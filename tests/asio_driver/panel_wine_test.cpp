// The control panel of the built module on a real desktop: opened on the UI
// thread as a click on the tray icon opens it, driven by mouse clicks that go
// through the system's input queue, placed where the settings say, and shot
// into build artifacts (lumbrel-panel-wine.png).
#include "host_interface/asio.h"

#include "screen_capture.h"
#include "wine_support.h"

#include <optional>
#include <set>

using namespace lumbrel_wine;

namespace {

const std::string SettingsKey = std::string("SOFTWARE\\") + DriverName;

POINT topLeft(HWND window)
{
    RECT rect = {};
    GetWindowRect(window, &rect);
    return {rect.left, rect.top};
}

std::optional<uint32_t> dword(HKEY key, const char* name)
{
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS
        || type != REG_DWORD)
        return std::nullopt;
    return value;
}

// The global values of this program's own settings key (the key beside
// "Defaults"): WndPos and Flags.
struct HostSettings {
    std::optional<uint32_t> wndPos;
    std::optional<uint32_t> flags;
};

HostSettings hostSettings()
{
    HostSettings found;
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, SettingsKey.c_str(), 0, KEY_READ, &root) != ERROR_SUCCESS)
        return found;
    char name[64];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof name;
        if (RegEnumKeyExA(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        if (std::string(name) == "Defaults")
            continue;
        HKEY host = nullptr;
        if (RegOpenKeyExA(root, name, 0, KEY_READ, &host) == ERROR_SUCCESS) {
            found.wndPos = dword(host, "WndPos");
            found.flags = dword(host, "Flags");
            RegCloseKey(host);
        }
        break;
    }
    RegCloseKey(root);
    return found;
}

std::string artifactPath()
{
    std::string folder = windowsPath(LUMBREL_ARTIFACT_DIR);
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder + "\\lumbrel-panel-wine.png";
}

class PanelUnderWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fresh settings: the panel starts at the default position.
        RegDeleteTreeA(HKEY_CURRENT_USER, SettingsKey.c_str());
        ASSERT_NE(nullptr, module.handle) << moduleFile() << " error " << GetLastError();
    }
    void TearDown() override
    {
        if (HWND panel = panelWindow())
            PostMessageA(panel, WM_CLOSE, 0, 0);
        eventually([] { return panelWindow() == nullptr; });
        if (driver != nullptr) {
            EXPECT_EQ(0u, driver->Release());
        }
        RegDeleteTreeA(HKEY_CURRENT_USER, SettingsKey.c_str());
    }

    // The host's first reference: the driver's set-up reads the settings.
    bool createDriver()
    {
        driver = module.createDriver();
        return driver != nullptr;
    }

    HWND openFromTray()
    {
        HWND tray = trayWindow();
        if (tray == nullptr || !PostMessageA(tray, TrayCallbackMessage, TrayIconId, WM_LBUTTONDOWN))
            return nullptr;
        eventually([] { return panelWindow() != nullptr && IsWindowVisible(panelWindow()); });
        return panelWindow();
    }

    DriverModule module{moduleFile()};
    IUnknown* driver = nullptr;
};

} // namespace

TEST_F(PanelUnderWine, OpensAtTheDefaultPlaceAnswersTheMouseAndIsShot)
{
    ASSERT_TRUE(createDriver());
    HWND panel = openFromTray();
    ASSERT_NE(nullptr, panel);
    char caption[64] = {};
    GetWindowTextA(panel, caption, sizeof caption);
    EXPECT_STREQ("ASIO Settings", caption);
    POINT at = topLeft(panel);
    EXPECT_EQ(6, at.x);   // "WndPos" 0x00060006 when nothing is stored
    EXPECT_EQ(6, at.y);
    for (int id : {PanelPictureId, PanelGroupId, PanelResetId, PanelExitId})
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(panel, id))) << id;

    // A click on a radio checks it. No interface here, so no device takes
    // the size: nothing else changes.
    HWND radio512 = GetDlgItem(panel, 1008);
    ASSERT_NE(nullptr, radio512);
    ASSERT_NE(BST_CHECKED, SendMessageA(radio512, BM_GETCHECK, 0, 0));
    EXPECT_TRUE(clickUntil(radio512, [&] { return SendMessageA(radio512, BM_GETCHECK, 0, 0) == BST_CHECKED; }));
    // The click's repaint is done before the shot.
    EXPECT_TRUE(readyForInput(radio512));

    RECT area = {};
    GetWindowRect(panel, &area);
    Capture shot = captureScreen(area);
    ASSERT_GT(shot.width, 100);
    ASSERT_GT(shot.height, 60);
    EXPECT_TRUE(writePng(shot, artifactPath()));
    // The dialog's background is the template's white; the picture shows
    // the template's bitmap, drawn in many colours.
    RECT group = {};
    GetWindowRect(GetDlgItem(panel, PanelGroupId), &group);
    EXPECT_EQ(0xFFFFFFu, shot.at(group.right + 2 - area.left, group.bottom - 2 - area.top));
    RECT picture = {};
    GetWindowRect(GetDlgItem(panel, PanelPictureId), &picture);
    std::set<uint32_t> colours;
    for (int y = picture.top; y < picture.bottom; y += 2)
        for (int x = picture.left; x < picture.right; x += 2)
            colours.insert(shot.at(x - area.left, y - area.top));
    EXPECT_GT(colours.size(), 8u);

    // "Exit" closes it and stores what the panel remembers.
    EXPECT_TRUE(clickUntil(GetDlgItem(panel, PanelExitId), [] { return panelWindow() == nullptr; }));
    HostSettings stored = hostSettings();
    EXPECT_EQ(0x00060006u, stored.wndPos.value_or(0));
    EXPECT_EQ(0x8000u, stored.flags.value_or(0) & 0x8000u);   // the panel has been seen
}

TEST_F(PanelUnderWine, AMovedPanelOpensNextTimeWhereItWasLeft)
{
    ASSERT_TRUE(createDriver());
    HWND panel = openFromTray();
    ASSERT_NE(nullptr, panel);
    SetWindowPos(panel, nullptr, 200, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(eventually([&] { return topLeft(panel).x == 200 && topLeft(panel).y == 150; }));
    // The caption's close box closes it as "Exit" does.
    PostMessageA(panel, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([] { return panelWindow() == nullptr; }));
    EXPECT_EQ((150u << 16) | 200u, hostSettings().wndPos.value_or(0));

    panel = openFromTray();
    ASSERT_NE(nullptr, panel);
    POINT at = topLeft(panel);
    EXPECT_EQ(200, at.x);
    EXPECT_EQ(150, at.y);
}

TEST_F(PanelUnderWine, AStoredPositionWithNegativeHalvesIsTakenUncorrected)
{
    HKEY defaults = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, (SettingsKey + "\\Defaults").c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &defaults, nullptr));
    DWORD position = 0xFFF00010;   // x 16, y -16
    RegSetValueExA(defaults, "WndPos", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&position), sizeof position);
    RegCloseKey(defaults);
    ASSERT_TRUE(createDriver());

    HWND panel = openFromTray();
    ASSERT_NE(nullptr, panel);
    POINT at = topLeft(panel);
    EXPECT_EQ(16, at.x);
    EXPECT_EQ(-16, at.y);
}

// The host's side: its callbacks count the reset requests, which arrive on
// the panel's thread.
namespace {

volatile LONG ResetRequests = 0;

constexpr int32_t SelectorSupported = 1;

int32_t hostMessage(int32_t selector, int32_t value, void*, double*)
{
    if (selector == SelectorSupported)
        return value == kAsioResetRequest ? 1 : 0;
    if (selector == kAsioResetRequest) {
        InterlockedIncrement(&ResetRequests);
        return 1;
    }
    return 0;
}

void hostBufferSwitch(int32_t, ASIOBool) {}
void hostRateChanged(ASIOSampleRate) {}
ASIOTime* hostBufferSwitchTimeInfo(ASIOTime* params, int32_t, ASIOBool) { return params; }

} // namespace

// Declared last: a host's controlPanel call keeps the module loaded and its
// UI thread running for the rest of the process.
using PanelFromTheHost = PanelUnderWine;

TEST_F(PanelFromTheHost, ControlPanelOpensItOnTheUiThreadAndItsButtonsAskTheHostForAReset)
{
    ASSERT_TRUE(createDriver());
    module.keepLoaded = true;
    IASIO* asio = reinterpret_cast<IASIO*>(driver);
    ASSERT_EQ(ASIOTrue, asio->init(nullptr));
    ASIOBufferInfo buffers[4] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks callbacks = {hostBufferSwitch, hostRateChanged, hostMessage, hostBufferSwitchTimeInfo};
    ASSERT_EQ(ASE_OK, asio->createBuffers(buffers, 4, 256, &callbacks));
    InterlockedExchange(&ResetRequests, 0);

    EXPECT_EQ(ASE_OK, asio->controlPanel());
    ASSERT_TRUE(eventually([] { return panelWindow() != nullptr && IsWindowVisible(panelWindow()); }));
    HWND panel = panelWindow();
    DWORD panelThread = GetWindowThreadProcessId(panel, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(trayWindow(), nullptr), panelThread);
    EXPECT_NE(GetCurrentThreadId(), panelThread);
    for (int id : {PanelPictureId, PanelGroupId, PanelResetId, PanelExitId})
        EXPECT_NE(nullptr, GetDlgItem(panel, id)) << id;
    for (const Radio& radio : Radios)
        EXPECT_NE(nullptr, GetDlgItem(panel, radio.id)) << radio.id;

    // No interface under Wine: the radio's size has no device to go to, so
    // the host is not asked to reset.
    HWND radio = GetDlgItem(panel, 1009);
    ASSERT_NE(BST_CHECKED, SendMessageA(radio, BM_GETCHECK, 0, 0));
    EXPECT_TRUE(clickUntil(radio, [&] { return SendMessageA(radio, BM_GETCHECK, 0, 0) == BST_CHECKED; }));
    // The radio's command has been handled by the time the panel's thread
    // answers again.
    ASSERT_TRUE(readyForInput(radio));
    EXPECT_EQ(0, ResetRequests);

    // One click, one request: a click goes again only when nothing came of
    // it for a long while.
    EXPECT_TRUE(clickUntil(GetDlgItem(panel, PanelResetId), [] { return ResetRequests > 0; }, 30));
    EXPECT_EQ(1, ResetRequests);
    // "Exit" closes it and asks once more, for a host in crash recovery.
    EXPECT_TRUE(clickUntil(GetDlgItem(panel, PanelExitId), [] { return panelWindow() == nullptr; }));
    EXPECT_TRUE(eventually([] { return ResetRequests == 2; }));

    EXPECT_EQ(ASE_OK, asio->disposeBuffers());
    EXPECT_EQ(0u, driver->Release());
    driver = nullptr;
    // The host asked for the panel: the module stays for the process.
    EXPECT_EQ(S_FALSE, module.canUnloadNow());
    EXPECT_NE(nullptr, trayWindow());
}

// A host that answers the reset request at once, inside the callback: it
// stops, disposes, re-initialises and restarts the driver on the panel's
// own thread, and the stream goes on.
namespace {

IASIO* ResettingHost = nullptr;
volatile LONG HostSwitches = 0;
volatile LONG HostResets = 0;
ASIOError RestartResult = ASE_NotPresent;

void countingSwitch(int32_t, ASIOBool) { InterlockedIncrement(&HostSwitches); }
int32_t resettingMessage(int32_t selector, int32_t value, void*, double*);
ASIOCallbacks ResettingCallbacks = {countingSwitch, hostRateChanged, resettingMessage, hostBufferSwitchTimeInfo};
ASIOBufferInfo ResettingBuffers[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 1, {}}};

ASIOError startStream(IASIO* asio)
{
    ASIOError result = asio->createBuffers(ResettingBuffers, 2, 256, &ResettingCallbacks);
    return result == ASE_OK ? asio->start() : result;
}

int32_t resettingMessage(int32_t selector, int32_t value, void*, double*)
{
    if (selector == SelectorSupported)
        return value == kAsioResetRequest ? 1 : 0;
    if (selector != kAsioResetRequest)
        return 0;
    ResettingHost->stop();
    ResettingHost->disposeBuffers();
    ResettingHost->init(nullptr);
    RestartResult = startStream(ResettingHost);
    InterlockedIncrement(&HostResets);
    return 1;
}

} // namespace

TEST_F(PanelFromTheHost, AHostThatResetsInsideTheRequestStreamsOn)
{
    ASSERT_TRUE(createDriver());
    module.keepLoaded = true;
    ResettingHost = reinterpret_cast<IASIO*>(driver);
    ASSERT_EQ(ASIOTrue, ResettingHost->init(nullptr));
    ASSERT_EQ(ASE_OK, startStream(ResettingHost));
    ASSERT_TRUE(eventually([] { return HostSwitches > 10; }));

    EXPECT_EQ(ASE_OK, ResettingHost->controlPanel());
    ASSERT_TRUE(eventually([] { return panelWindow() != nullptr && IsWindowVisible(panelWindow()); }));
    HWND panel = panelWindow();
    ASSERT_TRUE(clickUntil(GetDlgItem(panel, PanelResetId), [] { return HostResets > 0; }, 30));
    EXPECT_EQ(1, HostResets);
    EXPECT_EQ(ASE_OK, RestartResult);
    LONG before = HostSwitches;
    EXPECT_TRUE(eventually([&] { return HostSwitches > before + 10; }));

    // The panel still answers: "Exit" resets once more and closes it.
    EXPECT_TRUE(clickUntil(GetDlgItem(panel, PanelExitId), [] { return panelWindow() == nullptr; }));
    EXPECT_TRUE(eventually([] { return HostResets == 2; }));
    before = HostSwitches;
    EXPECT_TRUE(eventually([&] { return HostSwitches > before + 10; }));

    EXPECT_EQ(ASE_OK, ResettingHost->stop());
    EXPECT_EQ(ASE_OK, ResettingHost->disposeBuffers());
}
