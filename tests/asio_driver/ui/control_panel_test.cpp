// The control panel dialog: its templates, radios, buttons, colours,
// position, closing, and the notifications posted to it.
#include "registry_helpers.h"
#include "tree_builder.h"
#include "ui_fixture.h"

#include "sim/ks_devices.h"

#include <algorithm>
#include <atomic>
#include <string>

using namespace lumbrel;
using lumbrel_test::ConfigPatch;
using lumbrel_test::UiTest;

namespace {

// Atomic because OnlyOnePanelASecondRequestBringsParentAndPanelToTheFront runs the panel on the UI
// thread, so the callback can be entered from a thread other than the test's own.
std::atomic<int> resetRequests{0};
// Plays the host's side of asioMessage. Only kAsioResetRequest is counted, but every selector gets
// 1 as its answer, so any question the driver asks the host is answered with yes.
int32_t countingAsioMessage(int32_t selector, int32_t, void*, double*)
{
    if (selector == kAsioResetRequest)
        ++resetRequests;
    return 1;
}

// Tests for one panel at a time. A test queues clicks, keys, paints and actions first and then
// opens the panel, which works through them. Whatever needs a living dialog has to be read inside
// a queued action; what must hold after closing is checked once runPanel has returned. SetUp is
// also called again by the two tests that loop over fresh states, so it has to give the same start
// each time.
class PanelTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        // Without this a second SetUp in the same test would go on counting from the round before.
        resetRequests = 0;
        HostCallbacks.asioMessage = countingAsioMessage;
        // The panel asks the host for a reset only when the driver is past init, so tests that
        // expect a request need this state. Tests of the refusal set DriverClosed themselves.
        DriverState = DriverInitialised;
    }

    // One device with a render and a capture pin; active unless told.
    DeviceNode* addDevice(uint32_t bufferSize, bool active = true)
    {
        const lumbrel_test::PinDef pins[] = {{0, 2, 1}, {1, 2, 2}};
        auto built = lumbrel_test::buildDevice(nullptr, 0x1234ABCD, "\\\\?\\usb#test#global", pins, 2);
        EXPECT_NE(nullptr, built.device);
        built.device->BufferSize = bufferSize;
        // Or-ed in, so that flags buildDevice may have set stay as they are.
        if (active)
            built.device->Flags |= FlagActive;
        return built.device;
    }

    // Per-device values such as BufferSize are under root, HostId and DeviceId. The values of the
    // panel itself (Flags, WndPos, SampleRate) are one level up, under rootKey.
    std::string deviceKey(const DeviceNode* d) const
    {
        return lumbrel_test::settingsRoot() + "\\" + lumbrel_test::hex8(HostId) + "\\" + lumbrel_test::hex8(d->DeviceId);
    }
    std::string rootKey() const { return lumbrel_test::settingsRoot() + "\\" + lumbrel_test::hex8(HostId); }

    // Runs the panel on this thread with the actions queued before; the
    // last one closes it.
    void runPanel(HWND parent = nullptr)
    {
        // Without a queued close nothing would end the dialog, and OpenControlPanel would not come
        // back to the test. A test whose own actions already close the panel calls
        // OpenControlPanel directly.
        sim::queueDialogClose();
        OpenControlPanel(parent);
        // An action that never ran would leave its expectations unchecked and the test green; this
        // turns that into a failure.
        EXPECT_TRUE(sim::waitForDialogActions(60000));
    }
};

// Returns a list rather than one id, so that a caller can tell no checked radio, exactly one, and
// a group that wrongly shows several. The ids come in the order of BufferSizeRadios.
std::vector<int> checkedRadios(HWND dialog)
{
    std::vector<int> out;
    for (const BufferSizeRadio& radio : BufferSizeRadios)
        if (IsDlgButtonChecked(dialog, radio.Id) == BST_CHECKED)
            out.push_back(radio.Id);
    return out;
}

} // namespace

// The radio is the one with the largest size not above the stored size: 100 lies between 80 and
// 128 and gives 1021, the radio for 80, while 191 still gives 1006 and 192 moves on to 1020. Below
// 80 the smallest radio is taken, so 64 gives 1021 too, and 5000 ends at the largest, 1010 for
// 2048.
TEST_F(PanelTest, OpensWithTheRadioOfTheStoredBufferSize)
{
    const struct {
        uint32_t size;
        int radio;
    } cases[] = {
        {64, 1021},  {100, 1021}, {128, 1006},  {191, 1006},  {192, 1020},
        {300, 1007}, {512, 1008}, {1024, 1009}, {2047, 1009}, {5000, 1010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Starts the pool over, so that the row's device is the one the panel finds and not the
        // device of the row before.
        PoolReset(PoolStart());
        addDevice(c.size);
        std::vector<int> checked;
        // The radios are read while the dialog exists; after runPanel there is no window left to
        // ask.
        sim::queueDialogAction([&](HWND dialog) { checked = checkedRadios(dialog); });
        runPanel();
        EXPECT_EQ(std::vector<int>{c.radio}, checked);
    }

    // Without an active device no radio is checked.
    PoolReset(PoolStart());
    addDevice(512, false);
    // Starts with one element, so that the list can only be empty if the action ran and found
    // nothing checked.
    std::vector<int> checked{0};
    sim::queueDialogAction([&](HWND dialog) { checked = checkedRadios(dialog); });
    runPanel();
    EXPECT_TRUE(checked.empty());
}

// The size goes from 256 to 512, to 512 again and to 80, and the count of requests goes 1, 1, 2. A
// click on the size already set is neither stored nor passed on to the host.
TEST_F(PanelTest, ARadioClickStoresTheSizeOnceAndAsksTheHostForOneReset)
{
    DeviceNode* device = addDevice(256);
    sim::queueDialogClick(1008);
    sim::queueDialogAction([&](HWND dialog) {
        EXPECT_EQ(512u, device->BufferSize);
        EXPECT_EQ(std::vector<int>{1008}, checkedRadios(dialog));   // the group holds one checked radio
        EXPECT_EQ(1, resetRequests.load());
        // A missing value reads as 0, which is not 512, so the check also fails if nothing was
        // stored at all.
        EXPECT_EQ(512u, lumbrel_test::getDword(deviceKey(device), "BufferSize").value_or(0));
        // Drops the calls recorded so far, so that the next action sees only registry writes made
        // by the second click.
        sim::clearCalls();
    });
    sim::queueDialogClick(1008);   // the size it already has
    sim::queueDialogAction([&](HWND) {
        EXPECT_TRUE(sim::callsOf("RegSetValueExA").empty());
        EXPECT_EQ(1, resetRequests.load());
    });
    sim::queueDialogClick(1021);
    sim::queueDialogAction([&](HWND) {
        EXPECT_EQ(80u, device->BufferSize);
        EXPECT_EQ(2, resetRequests.load());
    });
    // Closing the panel sends a reset request of its own. That is why the counts are checked
    // inside the actions and not after this call.
    runPanel();
}

// Two different refusals in one run. With no active device the click changes nothing. With an
// active device but a closed driver the size does change to 2048, and only the request to the host
// is left out.
TEST_F(PanelTest, WithoutAnActiveDeviceOrBeforeInitARadioAsksNothing)
{
    DeviceNode* device = addDevice(256, false);
    sim::queueDialogClick(1009);
    sim::queueDialogAction([&](HWND) {
        EXPECT_EQ(256u, device->BufferSize);
        EXPECT_EQ(0, resetRequests.load());
        // The device becomes active while the panel is already open, and the next click reaches
        // it. The active device therefore has to be looked up for each click, not remembered from
        // the opening.
        device->Flags |= FlagActive;
        DriverState = DriverClosed;   // a host that never called init is not asked
    });
    sim::queueDialogClick(1010);
    sim::queueDialogAction([&](HWND) {
        EXPECT_EQ(2048u, device->BufferSize);
        EXPECT_EQ(0, resetRequests.load());
    });
    runPanel();
}

// Runs the same expectations for both ways of closing. Each must store the flags, position and
// rate, lift AudioDisabled, ask for one reset and release the window, the brush and the panel
// slot.
TEST_F(PanelTest, ExitAndTheCloseBoxCloseAlike)
{
    for (bool exitButton : {true, false}) {
        SCOPED_TRACE(exitButton ? "Exit" : "close box");
        lumbrel_test::resetUiState();
        // Must come before the values below are set, and it zeroes resetRequests; otherwise the
        // second round would count 2 requests instead of 1.
        SetUp();
        AudioDisabled = 1;   // crash recovery
        // The high half is y and the low half x, so this is x 16, y 32. The panel is not moved, so
        // the same number has to come back in WndPos.
        PanelPosition = 0x00200010;
        StoredSampleRate = 48000;
        // Taken before the panel opens, so that an equal count afterwards means the panel's own
        // brush was deleted.
        size_t brushes = sim::gdiObjectCount("brush");
        if (exitButton)
            sim::queueDialogClick(PanelExitId);
        else
            sim::queueDialogClose();
        // Called without runPanel, because the queued click or close already ends the dialog and a
        // further queued close would find no panel.
        OpenControlPanel(nullptr);

        EXPECT_NE(0u, GlobalFlags & GlobalFlagPanelSeen);
        EXPECT_EQ(GlobalFlagPanelSeen, lumbrel_test::getDword(rootKey(), "Flags").value_or(0));
        EXPECT_EQ(0x00200010u, lumbrel_test::getDword(rootKey(), "WndPos").value_or(0));
        EXPECT_EQ(48000u, lumbrel_test::getDword(rootKey(), "SampleRate").value_or(0));
        EXPECT_EQ(0u, AudioDisabled);
        EXPECT_EQ(1, resetRequests.load());
        EXPECT_EQ(nullptr, PanelWindow);
        EXPECT_EQ(brushes, sim::gdiObjectCount("brush"));   // the brush went after the dialog
        EXPECT_EQ(nullptr, PanelBackBrush);
        EXPECT_EQ(0, OpenPanelCount);
        // PanelSlot is 1 while no panel holds it. If it stayed taken, the next request to open
        // would be treated as a second one.
        EXPECT_EQ(1, PanelSlot);
        EXPECT_EQ(0u, sim::windowCount());
    }
}

// Only the Reset click may reach the host while the panel is open. Enter and Esc, which a standard
// dialog turns into OK and Cancel, must neither close the panel nor press a button.
TEST_F(PanelTest, ResetAsksTheHostAndEnterAndEscLeaveThePanelOpen)
{
    sim::queueDialogClick(PanelResetId);
    sim::queueDialogKey(VK_RETURN);
    sim::queueDialogKey(VK_ESCAPE);
    sim::queueDialogAction([&](HWND dialog) {
        EXPECT_EQ(1, resetRequests.load());
        // The low 16 bits hold the button's own style, and BS_PUSHBUTTON is 0 there. A button
        // turned into the default one by Enter would show BS_DEFPUSHBUTTON instead.
        EXPECT_EQ(static_cast<LONG>(BS_PUSHBUTTON),
                  GetWindowLongA(GetDlgItem(dialog, PanelResetId), GWL_STYLE) & 0xFFFF);
        EXPECT_EQ(dialog, PanelWindow);
        EXPECT_TRUE(IsWindowVisible(dialog));
        // The flag is set by closing, so a clear flag here is another sign that neither key closed
        // the panel.
        EXPECT_EQ(0u, GlobalFlags & GlobalFlagPanelSeen);
    });
    runPanel();
    EXPECT_EQ(2, resetRequests.load());   // and the one of closing
}

// Each row selects one template in the configuration block and compares what the open dialog
// really holds. Template 1100 has no picture control: bitmap 100 is loaded for it all the same,
// but no control shows it.
TEST_F(PanelTest, TheTemplateAndThePictureFollowDollarCpl)
{
    const struct {
        uint32_t templateId;
        const char* caption;
        std::vector<int> controls;
        uint32_t bitmap;
        bool pictureShown;
    } cases[] = {
        {1000, "ASIO Settings", {1004, 1005, 1021, 1006, 1020, 1007, 1008, 1009, 1010}, 101, true},
        {1100, "Buffer Size", {1021, 1006, 1020, 1007, 1008, 1009, 1010}, 100, false},
        {1200, "ASIO Settings", {1004, 1005, 1021, 1006, 1020, 1007, 1008, 1009, 1010, 1013, 1003}, 104, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templateId);
        lumbrel_test::resetUiState();
        SetUp();
        // Declared inside the loop, so that each row has its own patch and the patch ends with the
        // row.
        ConfigPatch patch;
        patch.set(OemConfigBlock.PanelTemplate, c.templateId);
        char caption[64] = {};
        std::vector<int> controls;
        HANDLE picture = nullptr;
        sim::queueDialogAction([&](HWND dialog) {
            GetWindowTextA(dialog, caption, sizeof caption);
            // The range covers every id in the table, 1003 to 1021, and some beyond, so a control
            // too many in that range is noticed as well as a missing one.
            for (int id = 1000; id < 1030; ++id)
                if (GetDlgItem(dialog, id) != nullptr)
                    controls.push_back(id);
            std::sort(controls.begin(), controls.end());
            // For template 1100 there is no control to take the message, the result is 0 and the
            // picture stays null.
            picture = reinterpret_cast<HANDLE>(SendDlgItemMessageA(dialog, PanelPictureId, STM_GETIMAGE, IMAGE_BITMAP, 0));
        });
        runPanel();
        std::vector<int> expected = c.controls;
        // The rows list the ids in the order of their sizes, where 1021 comes before 1006, so both
        // lists are sorted before they are compared.
        std::sort(expected.begin(), expected.end());
        EXPECT_STREQ(c.caption, caption);
        EXPECT_EQ(expected, controls);
        // Read after the panel has closed: the bitmap outlives the dialog, unlike the background
        // brush.
        EXPECT_EQ(c.bitmap, sim::bitmapResourceId(PanelBitmap));
        EXPECT_EQ(c.pictureShown ? PanelBitmap : nullptr, picture);
        BITMAP info = {};
        // GetObjectA returns the number of bytes it filled in. Stopping here keeps a failed call
        // from being reported as three wrong figures.
        ASSERT_EQ(static_cast<int>(sizeof info), GetObjectA(PanelBitmap, sizeof info, &info));
        EXPECT_EQ(152, info.bmWidth);
        EXPECT_EQ(120, info.bmHeight);
        EXPECT_EQ(8, info.bmBitsPixel);
    }
}

TEST_F(PanelTest, ATemplateThatCannotBeOpenedLeavesNothingBehind)
{
    ConfigPatch patch;
    // No dialog template has this number, as ThePanelTemplatesCarryTheirDesignedLayout also
    // checks.
    patch.set(OemConfigBlock.PanelTemplate, 1300u);
    size_t brushes = sim::gdiObjectCount("brush");
    // Nothing is queued, since no dialog comes up to take an action. The call has to return by
    // itself and give back the brush, the count and the slot, without the reset request that a
    // real closing sends.
    OpenControlPanel(nullptr);
    EXPECT_EQ(nullptr, PanelWindow);
    EXPECT_EQ(nullptr, PanelBackBrush);
    EXPECT_EQ(brushes, sim::gdiObjectCount("brush"));
    EXPECT_EQ(0, OpenPanelCount);
    EXPECT_EQ(1, PanelSlot);
    EXPECT_EQ(0, resetRequests.load());
}

// A text that starts with a wrong character still sets the colour, to 0, while an empty or missing
// text leaves it untouched. The preset 0x5A5A5A is a value no text in the table produces, so the
// two outcomes can be told apart.
TEST_F(PanelTest, ColourStringsAreReadAsColourrefNumbers)
{
    const struct {
        const char* text;   // null: no such string
        COLORREF colour;
    } cases[] = {
        {"0000FF", 0x0000FF},       // pure red: the text is the number
        {"FFFFFF", 0xFFFFFF},
        {"abcdef", 0xABCDEF},
        {"12G4", 0x12},             // up to the first other character
        {"123456789A", 0x12345678}, // at most 8 digits
        {"x12", 0},
        {"", 0x5A5A5A},             // empty: the colour keeps its value
        {nullptr, 0x5A5A5A},        // missing: the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(missing)");
        // Each row edits its own copy of the resources, and the copy must be installed before
        // LoadColourString looks the string up.
        sim::ModuleResources resources = lumbrel_test::driverResources();
        if (c.text != nullptr)
            resources.strings[1296] = c.text;
        else
            resources.strings.erase(1296);
        sim::setModuleResources(lumbrel_test::driverModule(), resources);
        COLORREF colour = 0x5A5A5A;
        LoadColourString(1296, &colour);
        EXPECT_EQ(c.colour, colour);
    }
}

// String 1296 gives the text colour and 1297 the background of template 1200, whose eleven
// controls and the dialog itself make the twelve entries expected below.
TEST_F(PanelTest, TheDialogAndEveryControlGetTheTemplatesColours)
{
    sim::ModuleResources resources = lumbrel_test::driverResources();
    resources.strings[1296] = "123456";
    resources.strings[1297] = "ABCDEF";
    sim::setModuleResources(lumbrel_test::driverModule(), resources);
    // The paint is queued ahead of the action, because the action takes the first recorded colour
    // entry and at(0) would throw on an empty list.
    sim::queueDialogPaint();
    // Starts invalid, so that the comparison with 0xABCDEF fails if the action did not run.
    COLORREF brushWhileOpen = CLR_INVALID;
    sim::queueDialogAction([&](HWND) { brushWhileOpen = sim::brushColour(sim::dialogColours().at(0).brush); });
    runPanel();
    auto colours = sim::dialogColours();
    ASSERT_EQ(12u, colours.size());   // the dialog and its 11 controls
    EXPECT_EQ(static_cast<UINT>(WM_CTLCOLORDLG), colours[0].message);
    for (const auto& c : colours) {
        SCOPED_TRACE(c.id);
        EXPECT_NE(nullptr, c.brush);
        EXPECT_EQ(0xABCDEFu, c.background);
        EXPECT_EQ(0x123456u, c.text);
    }
    EXPECT_EQ(0xABCDEFu, brushWhileOpen);
    EXPECT_EQ(CLR_INVALID, sim::brushColour(colours[0].brush)) << "the brush is gone once the panel closed";
    EXPECT_EQ(0xABCDEFu, PanelBackColour);
    EXPECT_EQ(0x123456u, PanelTextColour);
}

// Both halves of the stored position are signed 16-bit numbers. The second opening uses the lowest
// y there is and x -1, to show that the sign survives and that the panel is not pulled back onto
// the screen.
TEST_F(PanelTest, ThePanelOpensAtTheStoredPositionAndStoresWhereItWasMoved)
{
    PanelPosition = 0xFFF00010;   // x 16, y -16: off the screen's top, and not corrected
    RECT opened = {};
    sim::queueDialogAction([&](HWND dialog) { GetWindowRect(dialog, &opened); });
    sim::queueDialogMove(200, 150);
    runPanel();
    EXPECT_EQ(16, opened.left);
    EXPECT_EQ(-16, opened.top);
    // 150 is 0x96 in the high half and 200 is 0xC8 in the low half.
    EXPECT_EQ(0x009600C8u, PanelPosition);
    EXPECT_EQ(0x009600C8u, lumbrel_test::getDword(rootKey(), "WndPos").value_or(0));

    PanelPosition = 0x8000FFFF;   // x -1, y -32768
    sim::queueDialogAction([&](HWND dialog) { GetWindowRect(dialog, &opened); });
    runPanel();
    EXPECT_EQ(-1, opened.left);
    EXPECT_EQ(-32768, opened.top);
}

// The panel runs on the UI thread here. The first click opens it, the second is posted from inside
// it and must raise the tray window first and the panel after it, without a second dialog.
TEST_F(PanelTest, OnlyOnePanelASecondRequestBringsParentAndPanelToTheFront)
{
    StartUiThread();
    ASSERT_NE(nullptr, TrayWindow);
    HWND tray = TrayWindow;
    std::vector<std::string> foreground;
    HWND panel = nullptr;
    sim::queueDialogAction([&](HWND dialog) {
        panel = dialog;
        // Forgets the calls made while the panel opened, so that only those of the second click
        // are compared.
        sim::clearCalls();
        PostMessageA(tray, TrayCallbackMessage, TrayIconId, WM_LBUTTONDOWN);   // a second click
    });
    // A separate action, because the posted click is handled only after the first action has
    // returned to the message loop.
    sim::queueDialogAction([&](HWND) { foreground = sim::callsOf("SetForegroundWindow"); });
    sim::queueDialogClose();
    ASSERT_TRUE(PostMessageA(tray, TrayCallbackMessage, TrayIconId, WM_LBUTTONDOWN));
    ASSERT_TRUE(sim::waitForDialogActions(60000));
    // The last action being done does not mean the panel is gone yet. StopUiThread leaves the
    // thread running while a panel is counted as open, so the test waits for both signs of the
    // closing.
    ASSERT_TRUE(lumbrel_test::eventually([] { return LoadShared(OpenPanelCount) == 0 && sim::openDialog() == nullptr; }));
    const std::vector<std::string> expected = {
        "SetForegroundWindow " + std::to_string(reinterpret_cast<uintptr_t>(tray)),
        "SetForegroundWindow " + std::to_string(reinterpret_cast<uintptr_t>(panel)),
    };
    EXPECT_EQ(expected, foreground);
    EXPECT_EQ(1, LoadShared(PanelSlot));
    StopUiThread();
    EXPECT_EQ(0u, UiThreadId);
}

// The marker arrives in place of a window handle but is no window. It may be used neither as the
// dialog's owner nor for SetForegroundWindow.
TEST_F(PanelTest, InConfigurationToolModeThePanelHasNoParent)
{
    HWND marker = reinterpret_cast<HWND>(static_cast<uintptr_t>(ConfigToolMarker));
    // Not null to begin with, so that the null expected later has to come from GetWindow.
    HWND owner = reinterpret_cast<HWND>(1);
    HWND panel = nullptr;
    std::vector<std::string> foreground;
    sim::queueDialogAction([&](HWND dialog) {
        panel = dialog;
        owner = GetWindow(dialog, GW_OWNER);
        sim::clearCalls();
        OpenControlPanel(marker);   // a second one: only the panel comes forward
        foreground = sim::callsOf("SetForegroundWindow");
    });
    runPanel(marker);
    EXPECT_EQ(nullptr, owner);
    const std::vector<std::string> expected = {
        "SetForegroundWindow " + std::to_string(reinterpret_cast<uintptr_t>(panel))};
    EXPECT_EQ(expected, foreground);
}

// The messages are taken out of the queue here, on the panel's own thread, before the dialog's
// loop can handle them. A state message carries the driver state in wParam; a format message
// carries the rate in wParam and the buffer size in lParam, and is posted only while the stream
// runs.
TEST_F(PanelTest, NotificationsArePostedToTheOpenPanelOnlyWhenTheyApply)
{
    HostBufferSize = 256;
    StreamRate = 48000;
    sim::queueDialogAction([&](HWND dialog) {
        MSG message;
        DriverState = DriverInitialised;
        PostPanelFormat();   // the stream does not run: nothing
        EXPECT_FALSE(PeekMessageA(&message, dialog, PanelFormatMessage, PanelFormatMessage, PM_REMOVE));
        PostPanelState();
        ASSERT_TRUE(PeekMessageA(&message, dialog, PanelStateMessage, PanelStateMessage, PM_REMOVE));
        EXPECT_EQ(DriverInitialised, message.wParam);
        EXPECT_EQ(0, message.lParam);

        DriverState = DriverRunning;
        sim::injectFailure("PostMessageA", ERROR_NOT_ENOUGH_QUOTA);   // retried 100 ms later
        PostPanelFormat();
        ASSERT_TRUE(PeekMessageA(&message, dialog, PanelFormatMessage, PanelFormatMessage, PM_REMOVE));
        EXPECT_EQ(48000u, message.wParam);
        EXPECT_EQ(256, message.lParam);
        DriverState = DriverInitialised;
    });
    runPanel();
    // No panel: nothing is posted and nothing waits.
    DriverState = DriverRunning;
    // Armed as a probe: if either notification below called PostMessageA, it would use up this
    // failure.
    sim::injectFailure("PostMessageA", ERROR_NOT_ENOUGH_QUOTA);
    PostPanelState();
    PostPanelFormat();
    // The test's own call takes the failure. It returns FALSE only if the failure was still
    // waiting, which proves that neither notification posted, and it leaves none behind.
    EXPECT_FALSE(PostMessageA(nullptr, WM_USER, 0, 0)) << "the injected failure was not taken";
}

// An ordinary rescan reads the stored size of 96; the one requested from the panel goes back to
// the default size of the configuration block. Requesting only sets a mark and asks the host for a
// reset; the tree is rebuilt later, by RunPanelRescan.
TEST_F(PanelTest, APanelRescanRebuildsTheTreeWithoutStoredSettings)
{
    sim::addKsCatalogueDevice("tessaril");
    sim::addKsCatalogueDevice("pardolin");
    DriverGlobalInit();
    DeviceNode* device = FirstDeviceNode();
    ASSERT_NE(nullptr, device);
    // Can be written only after the first scan, because the key contains the id of the device
    // found by it.
    lumbrel_test::putDword(deviceKey(device), "BufferSize", 96);
    RescanDevices();
    // The node is fetched anew after each rescan, since the rebuilding of the tree can leave an
    // older pointer behind.
    ASSERT_EQ(96u, FirstDeviceNode()->BufferSize);

    RunPanelRescan();   // no request: nothing
    EXPECT_EQ(96u, FirstDeviceNode()->BufferSize);

    DriverState = DriverClosed;
    RequestPanelRescan();   // refused before init
    EXPECT_EQ(0, PanelRescanRequest);
    DriverState = DriverInitialised;
    RequestPanelRescan();
    EXPECT_EQ(1, PanelRescanRequest);
    EXPECT_EQ(1, resetRequests.load());
    RunPanelRescan();
    EXPECT_EQ(0, PanelRescanRequest);
    // The stored settings are passed over for this one rescan only; a value left here would carry
    // over to later ones.
    EXPECT_EQ(0u, SuppressSettingsReads);
    EXPECT_EQ(OemConfigBlock.DefaultBufferSize, FirstDeviceNode()->BufferSize);
}
