// The configuration block is meant to be rewritten in the shipped module: a
// tool finds it by its magic, walks its tagged records and changes a value
// in place. These tests do that to a copy of the built module, load the copy
// and watch the driver behave by the new value.
#include "host_interface/asio.h"

#include "screen_capture.h"
#include "wine_support.h"

#include <algorithm>

using namespace lumbrel_wine;

namespace {

const char Magic[] = "oEmCoNfG";

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Every position of the magic in the file.
std::vector<size_t> magicPositions(const std::vector<uint8_t>& bytes)
{
    std::vector<size_t> found;
    auto at = bytes.begin();
    while ((at = std::search(at, bytes.end(), Magic, Magic + 8)) != bytes.end()) {
        found.push_back(static_cast<size_t>(at - bytes.begin()));
        ++at;
    }
    return found;
}

struct Record {
    std::string tag;
    size_t valueAt;   // file offset of the value
    uint32_t length;  // the record's length field: 4 + value size
};

// The records behind the magic, as a patching tool walks them: tag, length,
// value, until four zero bytes stand in the place of a tag. Empty when the
// walk leaves the file.
std::vector<Record> walkRecords(const std::vector<uint8_t>& bytes, size_t magicAt)
{
    std::vector<Record> records;
    size_t at = magicAt + 8;
    while (at + 8 <= bytes.size()) {
        if (u32At(bytes, at) == 0)
            return records;
        uint32_t length = u32At(bytes, at + 4);
        if (length < 4 || at + 4 + length > bytes.size())
            return {};
        records.push_back({std::string(reinterpret_cast<const char*>(bytes.data() + at), 4), at + 8, length});
        at += 4 + length;
    }
    return {};
}

// The built module's bytes and its one block's records.
struct ModuleImage {
    ModuleImage() : bytes(readFile(moduleFile()))
    {
        std::vector<size_t> found = magicPositions(bytes);
        if (found.size() == 1) {
            magicAt = found[0];
            records = walkRecords(bytes, magicAt);
        }
    }

    const Record* record(const char* tag) const
    {
        for (const Record& r : records)
            if (r.tag == tag)
                return &r;
        return nullptr;
    }

    // A copy of the module beside this program with one u32 value changed;
    // its path, or "" when the record is missing or the copy failed.
    std::string patchedCopy(const char* tag, uint32_t value, const std::string& name) const
    {
        const Record* r = record(tag);
        if (r == nullptr || r->length != 8)
            return "";
        std::vector<uint8_t> copy = bytes;
        std::memcpy(copy.data() + r->valueAt, &value, 4);
        std::string path = programFolder() + name;
        return writeFile(path, copy) ? path : "";
    }

    std::vector<uint8_t> bytes;
    size_t magicAt = 0;
    std::vector<Record> records;
};

RECT childRect(HWND dialog, int id)
{
    RECT rect = {};
    GetWindowRect(GetDlgItem(dialog, id), &rect);
    return rect;
}

// Opens the panel as a click on the tray icon does; null when none came.
HWND openPanelFromTray()
{
    HWND tray = trayWindow();
    if (tray == nullptr || !PostMessageA(tray, TrayCallbackMessage, TrayIconId, WM_LBUTTONDOWN))
        return nullptr;
    eventually([] { return panelWindow() != nullptr; });
    return panelWindow();
}

void closePanel(HWND panel)
{
    PostMessageA(panel, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([] { return panelWindow() == nullptr; }));
}

} // namespace

TEST(ConfigBlockInModule, IsFoundByItsMagicAndWalksToTheEndMark)
{
    ModuleImage image;
    ASSERT_FALSE(image.bytes.empty()) << moduleFile();
    ASSERT_EQ(1u, magicPositions(image.bytes).size());
    std::vector<std::string> tags;
    for (const Record& r : image.records)
        tags.push_back(r.tag);
    const std::vector<std::string> expected = {"$HID", "$OEM", "$LIS", "$LOS", "$LIM", "$LOM",
                                               "$BSK", "$DFL", "$INS", "$BSZ", "$CPL", "$CLS"};
    ASSERT_EQ(expected, tags);
    EXPECT_EQ(0u, image.magicAt % 4);   // its 32-bit values stay aligned in the file too
    EXPECT_EQ(image.magicAt + 698, image.records.back().valueAt + 38);   // the end mark
    EXPECT_EQ(DriverName, std::string(reinterpret_cast<const char*>(image.bytes.data() + image.record("$OEM")->valueAt)));
    EXPECT_EQ(1200u, u32At(image.bytes, image.record("$CPL")->valueAt));
    EXPECT_EQ(0u, u32At(image.bytes, image.record("$DFL")->valueAt));
}

struct TemplateCase {
    uint32_t templateId;
    const char* caption;
    bool picture;   // control 1004 with the 152 x 120 bitmap
    bool buttons;   // "Reset" and "Exit"
    bool row;       // the radios in one row rather than a column
};

void PrintTo(const TemplateCase& c, std::ostream* out) { *out << "$CPL " << c.templateId; }

class PanelTemplatePatch : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(PanelTemplatePatch, TheTrayClickOpensThePatchedTemplate)
{
    const TemplateCase& c = GetParam();
    ModuleImage image;
    std::string copy = image.patchedCopy("$CPL", c.templateId, "LumbrelPanel" + std::to_string(c.templateId) + ".dll");
    ASSERT_NE("", copy);
    DriverModule module(copy);
    ASSERT_NE(nullptr, module.handle) << copy << " error " << GetLastError();
    IUnknown* driver = module.createDriver();
    ASSERT_NE(nullptr, driver);

    HWND panel = openPanelFromTray();
    ASSERT_NE(nullptr, panel);
    char caption[64] = {};
    GetWindowTextA(panel, caption, sizeof caption);
    EXPECT_STREQ(c.caption, caption);
    for (const Radio& radio : Radios)
        EXPECT_NE(nullptr, GetDlgItem(panel, radio.id)) << radio.id;
    EXPECT_EQ(c.picture, GetDlgItem(panel, PanelPictureId) != nullptr);
    EXPECT_EQ(c.picture, GetDlgItem(panel, PanelGroupId) != nullptr);
    EXPECT_EQ(c.buttons, GetDlgItem(panel, PanelResetId) != nullptr);
    EXPECT_EQ(c.buttons, GetDlgItem(panel, PanelExitId) != nullptr);
    if (c.picture) {
        auto bitmap = reinterpret_cast<HBITMAP>(SendDlgItemMessageA(panel, PanelPictureId, STM_GETIMAGE, IMAGE_BITMAP, 0));
        BITMAP info = {};
        ASSERT_NE(0, GetObjectA(bitmap, sizeof info, &info));
        EXPECT_EQ(152, info.bmWidth);
        EXPECT_EQ(120, info.bmHeight);
    }
    // Each template's look is kept beside the shipped panel's shot.
    Sleep(300);
    RECT area = {};
    GetWindowRect(panel, &area);
    std::string folder = windowsPath(LUMBREL_ARTIFACT_DIR);
    CreateDirectoryA(folder.c_str(), nullptr);
    EXPECT_TRUE(writePng(captureScreen(area), folder + "\\lumbrel-panel-" + std::to_string(c.templateId) + "-wine.png"));
    RECT first = childRect(panel, Radios[0].id), second = childRect(panel, Radios[1].id);
    if (c.row) {
        EXPECT_EQ(first.top, second.top);
        EXPECT_LT(first.right, second.left);
    } else {
        EXPECT_EQ(first.left, second.left);
        EXPECT_LE(first.bottom, second.top);
    }
    closePanel(panel);

    EXPECT_EQ(0u, driver->Release());
    EXPECT_EQ(S_OK, module.canUnloadNow());
}

INSTANTIATE_TEST_SUITE_P(Templates, PanelTemplatePatch,
                         ::testing::Values(TemplateCase{1000, "ASIO Settings", true, false, false},
                                           TemplateCase{1100, "Buffer Size", false, false, true},
                                           TemplateCase{1200, "ASIO Settings", true, true, false}),
                         [](const ::testing::TestParamInfo<TemplateCase>& info) {
                             return "Template" + std::to_string(info.param.templateId);
                         });

namespace {

// Whether the shell holds an icon of the window with the driver's icon id:
// a modification that changes nothing succeeds only for an icon it holds.
bool trayIconShown(HWND window)
{
    NOTIFYICONDATAA data = {};
    data.cbSize = NOTIFYICONDATAA_V1_SIZE;
    data.hWnd = window;
    data.uID = static_cast<UINT>(TrayIconId);
    return Shell_NotifyIconA(NIM_MODIFY, &data) != FALSE;
}

BOOL CALLBACK findIconWindow(HWND window, LPARAM found)
{
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    if (std::strcmp(name, "__winex11_tray_icon") == 0 && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK findIconWindowIn(HWND window, LPARAM found)
{
    findIconWindow(window, found);
    if (*reinterpret_cast<HWND*>(found) == nullptr)
        EnumChildWindows(window, findIconWindow, found);
    return *reinterpret_cast<HWND*>(found) == nullptr;
}

// Wine's own notification area draws each icon as a window of its own.
HWND iconOnScreen()
{
    HWND found = nullptr;
    EnumWindows(findIconWindowIn, reinterpret_cast<LPARAM>(&found));
    return found;
}

} // namespace

struct TrayCase {
    uint32_t flags;   // the $DFL value
    bool iconShown;
};

void PrintTo(const TrayCase& c, std::ostream* out) { *out << "$DFL 0x" << std::hex << c.flags; }

class TrayFlagPatch : public ::testing::TestWithParam<TrayCase> {};

TEST_P(TrayFlagPatch, TheFirstInitShowsTheIconOnlyWhenTheFlagAllowsIt)
{
    const TrayCase& c = GetParam();
    ModuleImage image;
    std::string copy = image.patchedCopy("$DFL", c.flags, "LumbrelFlags" + std::to_string(c.flags) + ".dll");
    ASSERT_NE("", copy);
    DriverModule module(copy);
    ASSERT_NE(nullptr, module.handle) << copy << " error " << GetLastError();
    IUnknown* driver = module.createDriver();
    ASSERT_NE(nullptr, driver);
    HWND tray = trayWindow();
    ASSERT_NE(nullptr, tray);
    EXPECT_FALSE(trayIconShown(tray));   // nothing before the host's init

    ASSERT_EQ(ASIOTrue, reinterpret_cast<IASIO*>(driver)->init(nullptr));
    if (c.iconShown) {
        ASSERT_TRUE(eventually([&] { return trayIconShown(tray); }));
        // The user's road: a click on the icon opens the panel.
        HWND icon = nullptr;
        ASSERT_TRUE(eventually([&] { return (icon = iconOnScreen()) != nullptr; }));
        ASSERT_TRUE(clickUntil(icon, [] { return panelWindow() != nullptr; }, 30));
        closePanel(panelWindow());
    } else {
        Sleep(1000);   // the icon would be there by now
        EXPECT_FALSE(trayIconShown(tray));
    }

    EXPECT_EQ(0u, driver->Release());
    // The last release takes the icon away with the window.
    EXPECT_TRUE(eventually([] { return iconOnScreen() == nullptr; }));
    EXPECT_EQ(S_OK, module.canUnloadNow());
}

INSTANTIATE_TEST_SUITE_P(Flags, TrayFlagPatch,
                         ::testing::Values(TrayCase{0, false}, TrayCase{0x1000, true}, TrayCase{0xFFFFEFFF, false}),
                         [](const ::testing::TestParamInfo<TrayCase>& info) {
                             char name[32];
                             std::snprintf(name, sizeof name, "Flags%08X", info.param.flags);
                             return std::string(name);
                         });

namespace {

volatile LONG Switches = 0;
void countSwitch(int32_t, ASIOBool) { InterlockedIncrement(&Switches); }
void rateChanged(ASIOSampleRate) {}
int32_t noMessage(int32_t, int32_t, void*, double*) { return 0; }
ASIOTime* switchTimeInfo(ASIOTime* params, int32_t, ASIOBool) { return params; }

// The pixels of the icon as the notification area draws it.
std::vector<uint32_t> iconPixels(HWND icon)
{
    RECT rect = {};
    GetWindowRect(icon, &rect);
    return captureScreen(rect).pixels;
}

} // namespace

TEST(TrayIconState, TheIconShowsTheStreamWhileTheHostRunsIt)
{
    ModuleImage image;
    std::string copy = image.patchedCopy("$DFL", 0x1000, "LumbrelTrayState.dll");
    ASSERT_NE("", copy);
    DriverModule module(copy);
    ASSERT_NE(nullptr, module.handle) << copy << " error " << GetLastError();
    IUnknown* driver = module.createDriver();
    ASSERT_NE(nullptr, driver);
    IASIO* asio = reinterpret_cast<IASIO*>(driver);
    ASSERT_EQ(ASIOTrue, asio->init(nullptr));
    HWND icon = nullptr;
    ASSERT_TRUE(eventually([&] { return (icon = iconOnScreen()) != nullptr; }));
    Sleep(500);
    std::vector<uint32_t> ready = iconPixels(icon);
    ASSERT_FALSE(ready.empty());

    ASIOBufferInfo buffers[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASIOCallbacks callbacks = {countSwitch, rateChanged, noMessage, switchTimeInfo};
    ASSERT_EQ(ASE_OK, asio->createBuffers(buffers, 2, 256, &callbacks));
    ASSERT_EQ(ASE_OK, asio->start());
    // Running: the icon changes (and the stream's switches arrive).
    EXPECT_TRUE(eventually([&] { return iconPixels(icon) != ready; }));
    EXPECT_TRUE(eventually([] { return Switches > 10; }));
    EXPECT_EQ(ASE_OK, asio->stop());
    EXPECT_TRUE(eventually([&] { return iconPixels(icon) == ready; }));

    EXPECT_EQ(ASE_OK, asio->disposeBuffers());
    EXPECT_EQ(0u, driver->Release());
    EXPECT_TRUE(eventually([] { return iconOnScreen() == nullptr; }));
}

// A panel the user opened from the icon outlives the host's last release:
// the UI thread runs on for it, so the module must not be let go.
TEST(TrayPanelAfterTheHost, TheModuleIsNotLetGoWhileItsUiThreadRuns)
{
    ModuleImage image;
    std::string copy = image.patchedCopy("$DFL", 0x1000, "LumbrelTrayPanel.dll");
    ASSERT_NE("", copy);
    DriverModule module(copy);
    ASSERT_NE(nullptr, module.handle) << copy << " error " << GetLastError();
    module.keepLoaded = true;   // never unloaded under a running thread
    IUnknown* driver = module.createDriver();
    ASSERT_NE(nullptr, driver);
    ASSERT_EQ(ASIOTrue, reinterpret_cast<IASIO*>(driver)->init(nullptr));
    HWND tray = trayWindow();
    ASSERT_TRUE(eventually([&] { return trayIconShown(tray); }));
    ASSERT_TRUE(PostMessageA(tray, TrayCallbackMessage, TrayIconId, WM_LBUTTONDOWN));   // the icon's click
    ASSERT_TRUE(eventually([] { return panelWindow() != nullptr; }));

    EXPECT_EQ(0u, driver->Release());
    EXPECT_EQ(tray, trayWindow());   // the UI thread stays for the open panel
    closePanel(panelWindow());
    EXPECT_EQ(S_FALSE, module.canUnloadNow()) << "the UI thread still runs in the module";
    // It still serves the icon: another click opens the panel again.
    ASSERT_TRUE(PostMessageA(tray, TrayCallbackMessage, TrayIconId, WM_LBUTTONDOWN));
    ASSERT_TRUE(eventually([] { return panelWindow() != nullptr; }));
    closePanel(panelWindow());
}
