// Windows helper of the Wine test: finds TESSARIL's window by its caption
// and prints what Windows says about it:
//   left=X top=Y style=0x........ exstyle=0x........ visible=0|1 width=N height=N
//   probe              waits up to 60 s for the window to be shown
//   probe --state      waits up to 60 s for the window to exist, shown or not
//   probe --close      sends the window what its caption's close button sends
//                      (WM_SYSCOMMAND SC_CLOSE)
//   probe --tray       prints the screen centre of the first tray icon:
//                      x=N y=N (Wine's own tray, with no tray host on the display)
//   probe --list       prints every top-level window and its children
// Exit code 0 when the window (or tray icon) was found, 1 when not.
#include <windows.h>

#include <cstdio>

static BOOL CALLBACK listWindow (HWND w, LPARAM)
{
    wchar_t title[256] = {}, cls[256] = {};
    GetWindowTextW (w, title, 255);
    GetClassNameW (w, cls, 255);
    std::printf ("%p title='%ls' class='%ls' style=0x%08lx exstyle=0x%08lx visible=%d\n", (void*) w, title, cls,
                 (unsigned long) GetWindowLongW (w, GWL_STYLE), (unsigned long) GetWindowLongW (w, GWL_EXSTYLE),
                 IsWindowVisible (w) ? 1 : 0);
    RECT r {};
    GetWindowRect (w, &r);
    std::printf ("    rect %ld,%ld %ldx%ld parent=%p owner=%p\n", (long) r.left, (long) r.top, (long) (r.right - r.left),
                 (long) (r.bottom - r.top), (void*) GetParent (w), (void*) GetWindow (w, GW_OWNER));
    EnumChildWindows (w, &listWindow, 0);
    return TRUE;
}

static BOOL CALLBACK findTrayIcon (HWND w, LPARAM found)
{
    wchar_t cls[64] = {};
    GetClassNameW (w, cls, 63);
    if (lstrcmpW (cls, L"__winex11_tray_icon") == 0 && IsWindowVisible (w))
    {
        *reinterpret_cast<HWND*> (found) = w;
        return FALSE;
    }
    return TRUE;
}

static BOOL CALLBACK findTrayIconIn (HWND w, LPARAM found)
{
    EnumChildWindows (w, &findTrayIcon, found);
    return *reinterpret_cast<HWND*> (found) == nullptr;
}

static int printTrayIcon()
{
    for (int i = 0; i < 300; ++i)
    {
        HWND icon = nullptr;
        EnumWindows (&findTrayIconIn, reinterpret_cast<LPARAM> (&icon));
        if (icon != nullptr)
        {
            RECT r {};
            GetWindowRect (icon, &r);
            std::printf ("x=%ld y=%ld\n", (long) (r.left + r.right) / 2, (long) (r.top + r.bottom) / 2);
            return 0;
        }
        Sleep (100);
    }
    std::printf ("no tray icon\n");
    return 1;
}

int main (int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (lstrcmpA (mode, "--list") == 0)   // every top-level window, for diagnosis
    {
        EnumWindows (&listWindow, 0);
        return 0;
    }
    if (lstrcmpA (mode, "--tray") == 0)
        return printTrayIcon();

    const bool mustBeShown = mode[0] == 0;
    HWND window = nullptr;
    for (int i = 0; i < 600; ++i)
    {
        window = FindWindowW (nullptr, L"TESSARIL");
        if (window != nullptr && (! mustBeShown || IsWindowVisible (window)))
            break;
        Sleep (100);
    }
    if (window == nullptr)
    {
        std::printf ("no window\n");
        return 1;
    }
    if (lstrcmpA (mode, "--close") == 0)
        return PostMessageW (window, WM_SYSCOMMAND, SC_CLOSE, 0) ? 0 : 1;

    RECT client {};
    GetClientRect (window, &client);
    POINT origin { 0, 0 };
    ClientToScreen (window, &origin);
    std::printf ("left=%ld top=%ld ", (long) origin.x, (long) origin.y);
    std::printf ("style=0x%08lx exstyle=0x%08lx visible=%d width=%ld height=%ld\n",
                 (unsigned long) GetWindowLongW (window, GWL_STYLE),
                 (unsigned long) GetWindowLongW (window, GWL_EXSTYLE),
                 IsWindowVisible (window) ? 1 : 0, (long) (client.right - client.left),
                 (long) (client.bottom - client.top));
    return 0;
}
