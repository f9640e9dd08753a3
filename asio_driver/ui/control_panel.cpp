// The control panel dialog.
#include "ui/control_panel.h"

#include "module/config_block.h"
#include "host_interface/driver_object.h"
#include "module/settings.h"
#include "module/shared_words.h"
#include "streaming/stream_engine.h"
#include "ui/ui_thread.h"

namespace lumbrel {

// Starts at 1: the first caller of OpenControlPanel brings it to 0 and owns the dialog, a second
// one brings it to -1 and only raises the open window. Each caller adds its one back on leaving.
volatile LONG PanelSlot = 1;
// Set in WM_INITDIALOG and cleared on closing. Null tells the functions that post or send to the
// panel to give up.
HWND volatile PanelWindow = nullptr;
COLORREF PanelTextColour = 0x000000;
COLORREF PanelBackColour = 0xFFFFFF;
HBRUSH PanelBackBrush = nullptr;
// Loaded at the first opening and kept for later ones, unlike the brush, which is deleted after
// each.
HBITMAP PanelBitmap = nullptr;
// Nonzero while CheckBufferSizeRadio sets a button, so that chooseBufferSize does not take this
// for a user's choice.
volatile uint32_t RadioUpdateGuard = 0;
// Set by RequestPanelRescan, then taken and cleared by RunPanelRescan.
volatile LONG PanelRescanRequest = 0;

// Control id and buffer size. radioIdForSize repeats these pairs as thresholds, so both must be
// changed together.
const BufferSizeRadio BufferSizeRadios[BufferSizeRadioCount] = {
    {1021, 80}, {1006, 128}, {1020, 192}, {1007, 256}, {1008, 512}, {1009, 1024}, {1010, 2048},
};

namespace {

bool isConfigToolHandle(HWND window)
{
    // Only the low 32 bits are compared. A match is a marker and not a window, so it must not be
    // used as an owner or brought to the front.
    return window != nullptr
           && static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)) == ConfigToolMarker;
}

const BufferSizeRadio* radioById(int id)
{
    for (const BufferSizeRadio& radio : BufferSizeRadios)
        if (radio.Id == id)
            return &radio;
    return nullptr;
}

int radioIdForSize(uint32_t size)
{
    // Tested from the largest down, so a size between two buttons selects the lower one: 300 gives
    // 1007, the button for 256. Everything below 128 selects the button for 80.
    if (size >= 2048) return 1010;
    if (size >= 1024) return 1009;
    if (size >= 512) return 1008;
    if (size >= 256) return 1007;
    if (size >= 192) return 1020;
    if (size >= 128) return 1006;
    return 1021;
}

// Posts to the open panel, retrying every 100 ms while it exists and, for
// the format message, while the stream runs.
void postToPanel(UINT message, WPARAM wParam, LPARAM lParam, bool onlyWhileRunning)
{
    for (;;) {
        // Read again on every round, so the retries end once the panel has closed.
        HWND panel = LoadShared(PanelWindow);
        if (panel == nullptr || (onlyWhileRunning && LoadShared(DriverState) != DriverRunning))
            return;
        if (PostMessageA(panel, message, wParam, lParam))
            return;
        Sleep(100);
    }
}

void chooseBufferSize(HWND dialog, int id, uint32_t size)
{
    if (SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0) != BST_CHECKED || RadioUpdateGuard != 0)
        return;
    EnterGlobalLock();
    DeviceNode* device = FirstActiveDevice();
    // Choosing the size already in use neither saves nor resets the host.
    if (device == nullptr || device->BufferSize == size) {
        LeaveGlobalLock();
        return;
    }
    device->BufferSize = size;
    SaveNodeSettings(device);
    LeaveGlobalLock();
    RequestHostReset();
}

// "Exit" and the caption's close box.
void closePanel(HWND dialog)
{
    EnterGlobalLock();
    GlobalFlags |= GlobalFlagPanelSeen;
    SaveNodeSettings(nullptr);
    LeaveGlobalLock();
    AudioDisabled = 0;
    // The brush goes once the dialog has returned: the dialog may still
    // ask for its colours until it is destroyed.
    StoreShared(PanelWindow, nullptr);
    // EndDialog only marks the dialog for closing; DialogBoxParamA returns in OpenControlPanel
    // after this message has been handled.
    EndDialog(dialog, 0);
    SendResetRequest();
}

} // namespace

void OpenControlPanel(HWND parent)
{
    // The owner stays in this branch until the dialog closes, because DialogBoxParamA is modal.
    if (InterlockedDecrement(&PanelSlot) == 0) {
        InterlockedIncrement(&OpenPanelCount);
        HWND owner = isConfigToolHandle(parent) ? nullptr : parent;
        DialogBoxParamA(ModuleHandle, MAKEINTRESOURCEA(OemConfigBlock.PanelTemplate), owner, ControlPanelProc, 0);
        // Whether the dialog closed or never opened, nothing of it stays.
        StoreShared(PanelWindow, nullptr);
        if (PanelBackBrush != nullptr) {
            DeleteObject(PanelBackBrush);
            PanelBackBrush = nullptr;
        }
        InterlockedDecrement(&OpenPanelCount);
    } else {
        HWND panel = LoadShared(PanelWindow);
        if (panel != nullptr) {
            // The parent is raised first and the panel second, so that the panel ends up in front.
            if (parent != nullptr && !isConfigToolHandle(parent))
                SetForegroundWindow(parent);
            SetForegroundWindow(panel);
        }
    }
    InterlockedIncrement(&PanelSlot);
}

INT_PTR CALLBACK ControlPanelProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    const uint32_t templateId = OemConfigBlock.PanelTemplate;
    switch (message) {
    case WM_INITDIALOG: {
        // Must precede RefreshPanelControls below, which does nothing while PanelWindow is null.
        StoreShared(PanelWindow, dialog);
        LoadColourString(templateId + 96, &PanelTextColour);
        LoadColourString(templateId + 97, &PanelBackColour);
        if (PanelBackBrush != nullptr)
            DeleteObject(PanelBackBrush);
        PanelBackBrush = CreateSolidBrush(PanelBackColour);
        // x is in the low half and y in the high half. The signed 16-bit casts keep positions left
        // of or above the primary screen: 0xFFF6 becomes -10.
        int x = static_cast<int16_t>(PanelPosition & 0xFFFF);
        int y = static_cast<int16_t>(PanelPosition >> 16);
        SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW);
        if (PanelBitmap == nullptr) {
            UINT bitmap = templateId == PanelTemplateColumn ? PanelBitmapColumn
                          : templateId == PanelTemplateRow  ? PanelBitmapRow
                                                            : PanelBitmapButtons;
            PanelBitmap = LoadBitmapA(ModuleHandle, MAKEINTRESOURCEA(bitmap));
        }
        SendDlgItemMessageA(dialog, PanelPictureId, STM_SETIMAGE, IMAGE_BITMAP,
                            reinterpret_cast<LPARAM>(PanelBitmap));
        RefreshPanelControls();
        // FALSE tells Windows not to set the keyboard focus itself.
        return FALSE;
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetBkColor(dc, PanelBackColour);
        SetTextColor(dc, PanelTextColour);
        // For the colour messages a dialog procedure returns the brush itself, not TRUE. Windows
        // does not take ownership of it.
        return reinterpret_cast<INT_PTR>(PanelBackBrush);
    }
    case WM_MOVE: {
        RECT rect;
        // The mask keeps a negative left edge out of the upper half: top 50 and left -10 pack to
        // 0x0032FFF6.
        if (GetWindowRect(dialog, &rect))
            PanelPosition = (static_cast<uint32_t>(rect.top) << 16) | (static_cast<uint32_t>(rect.left) & 0xFFFF);
        return TRUE;
    }
    case WM_COMMAND: {
        int id = LOWORD(wParam);
        if (const BufferSizeRadio* radio = radioById(id)) {
            chooseBufferSize(dialog, id, radio->Size);
            return TRUE;
        }
        if (id == PanelResetId) {
            // Gives the button back its plain look after the click, where it may have taken on the
            // default-button border.
            SendDlgItemMessageA(dialog, PanelResetId, BM_SETSTYLE, BS_PUSHBUTTON, FALSE);
            RequestHostReset();
            return TRUE;
        }
        if (id == PanelExitId) {
            closePanel(dialog);
            return TRUE;
        }
        return FALSE;   // IDOK and IDCANCEL (Enter and Esc) leave the panel open
    }
    case WM_CLOSE:
        closePanel(dialog);
        return TRUE;
    default:
        return FALSE;   // PanelStateMessage, PanelFormatMessage, PanelRescanMessage and the rest
    }
}

void RefreshPanelControls()
{
    if (LoadShared(PanelWindow) == nullptr)
        return;
    EnterGlobalLock();
    CheckBufferSizeRadio();
    LeaveGlobalLock();
}

void CheckBufferSizeRadio()
{
    // The message below is sent, not posted, so any notification it causes arrives before the
    // guard drops again.
    RadioUpdateGuard = 1;
    DeviceNode* device = FirstActiveDevice();
    HWND panel = LoadShared(PanelWindow);
    if (device != nullptr && panel != nullptr)
        SendDlgItemMessageA(panel, radioIdForSize(device->BufferSize), BM_SETCHECK, BST_CHECKED, 0);
    RadioUpdateGuard = 0;
}

// Returns a pointer into the device tree, so the callers here hold the global lock while they use
// it.
DeviceNode* FirstActiveDevice()
{
    for (DeviceNode* device = FirstDeviceNode(); device != nullptr; device = NextDevice(device))
        if ((device->Flags & FlagActive) != 0)
            return device;
    return nullptr;
}

void LoadColourString(UINT id, COLORREF* colour)
{
    char text[ResourceStringArea];
    LoadResourceString(id, text);
    // An empty string leaves the caller's colour as it was.
    if (text[0] == '\0')
        return;
    uint32_t value = 0;
    // Reads up to eight hex digits, which just fill 32 bits, and stops at the first other
    // character, the terminator included. "FF8000" gives 0xFF8000, which as a COLORREF is blue
    // 255, green 128, red 0.
    for (int i = 0; i < 8; ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            break;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    *colour = value;
}

void RequestHostReset() { SendResetRequest(); }

void PostPanelState() { postToPanel(PanelStateMessage, LoadShared(DriverState), 0, false); }

void PostPanelFormat()
{
    postToPanel(PanelFormatMessage, LoadShared(StreamRate), static_cast<LPARAM>(HostBufferSize), true);
}

void RunPanelRescan()
{
    // Taking and clearing the request in one step makes several requests made before this point
    // cost one rescan.
    if (InterlockedExchange(&PanelRescanRequest, 0) == 0)
        return;
    // Set only around the rescan and cleared before the panel is told.
    SuppressSettingsReads = 1;
    RescanDevices();
    SuppressSettingsReads = 0;
    postToPanel(PanelRescanMessage, LoadShared(StreamRate), static_cast<LPARAM>(HostBufferSize), false);
}

void RequestPanelRescan()
{
    if (LoadShared(DriverState) == DriverClosed)
        return;
    // Raised before the reset is requested, so that whatever the reset sets off already finds it.
    InterlockedExchange(&PanelRescanRequest, 1);
    RequestHostReset();
}

void RefreshInputsCheckBox()
{
    HWND panel = LoadShared(PanelWindow);
    // The flag means "no inputs", so the box shows its inverse.
    if (panel != nullptr)
        CheckDlgButton(panel, PanelInputsCheckBoxId,
                       (GlobalFlags & GlobalFlagNoInputs) != 0 ? BST_UNCHECKED : BST_CHECKED);
}

void ToggleInputsFromCheckBox()
{
    HWND panel = LoadShared(PanelWindow);
    if (panel == nullptr)
        return;
    bool inputsOn = IsDlgButtonChecked(panel, PanelInputsCheckBoxId) == BST_CHECKED;
    // GlobalFlags is changed by a plain read and write, so the lock keeps another holder's change
    // from being lost.
    EnterGlobalLock();
    if (inputsOn)
        GlobalFlags &= ~GlobalFlagNoInputs;
    else
        GlobalFlags |= GlobalFlagNoInputs;
    SaveNodeSettings(nullptr);
    LeaveGlobalLock();
    RequestHostReset();
}

} // namespace lumbrel
