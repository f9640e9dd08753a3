// The control panel: a modal dialog from one of three templates ($CPL) that
// chooses the active device's ASIO buffer size from seven sizes, asks the
// host to reset the driver, remembers its own screen position, and, when
// closed, ends crash recovery. One panel exists at a time; it runs on
// UiThread, or on the host's thread in configuration-tool mode.
#pragma once

#include "devices/device_tree.h"
#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

extern volatile LONG PanelSlot;          // 1 free; 0 or below taken
extern HWND volatile PanelWindow;        // the open panel, or null
extern COLORREF PanelTextColour;         // string $CPL + 96
extern COLORREF PanelBackColour;         // string $CPL + 97
extern HBRUSH PanelBackBrush;            // solid brush of PanelBackColour while a panel is open
extern HBITMAP PanelBitmap;              // the template's picture, kept for the life of the process
extern volatile uint32_t RadioUpdateGuard;   // set while the panel checks a radio itself
extern volatile LONG PanelRescanRequest;

// Templates, controls and resources.
constexpr UINT PanelTemplateColumn = 1000;   // picture, group box, radios in a column
constexpr UINT PanelTemplateRow = 1100;      // the radios in one row only
constexpr UINT PanelTemplateButtons = 1200;  // as 1000, plus "Reset" and "Exit"
constexpr int PanelPictureId = 1004;
constexpr int PanelGroupBoxId = 1005;
constexpr int PanelResetId = 1013;
constexpr int PanelExitId = 1003;
constexpr int PanelInputsCheckBoxId = 1012;  // in no template
constexpr UINT PanelBitmapColumn = 101;      // for template 1000
constexpr UINT PanelBitmapRow = 100;         // for template 1100
constexpr UINT PanelBitmapButtons = 104;     // for 1200 and any other template

struct BufferSizeRadio {
    int Id;
    uint32_t Size;
};
constexpr size_t BufferSizeRadioCount = 7;
// In the templates' order; the ids are not ascending (80 is 1021, 192 is 1020).
extern const BufferSizeRadio BufferSizeRadios[BufferSizeRadioCount];

// Posted to the open panel, which ignores them.
constexpr UINT PanelStateMessage = 1335;    // DriverState, 0
constexpr UINT PanelFormatMessage = 1336;   // StreamRate, HostBufferSize
constexpr UINT PanelRescanMessage = 1337;   // StreamRate, HostBufferSize

// Opens the panel modally and returns when it closes; with a panel already
// open, brings the parent and the panel to the foreground instead. The
// ConfigToolMarker handle means no parent.
void OpenControlPanel(HWND parent);
INT_PTR CALLBACK ControlPanelProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void RefreshPanelControls();
void CheckBufferSizeRadio();
DeviceNode* FirstActiveDevice();
// Reads up to 8 hex digits from the start of string `id` as a COLORREF; a
// missing or empty string keeps the colour.
void LoadColourString(UINT id, COLORREF* colour);
void RequestHostReset();
void PostPanelState();
void PostPanelFormat();
void RunPanelRescan();
// Not called by any path of the driver: a rescan without stored settings at
// the host's next init, and the inputs check box that no template has.
void RequestPanelRescan();
void RefreshInputsCheckBox();
void ToggleInputsFromCheckBox();

} // namespace lumbrel
