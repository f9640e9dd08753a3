// Windows helper of the Wine test: finds TESSARIL's window by its caption
// and prints what Windows says about it:
//   left=X top=Y style=0x........ exstyle=0x........ visible=0|1 width=N height=N
// (--list prints every top-level window and its children instead.)
// Exit code 0 when the window was found (waiting up to 60 s for it to be
// shown), 1 when not.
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

int main (int argc, char** argv)
{
    if (argc > 1 && lstrcmpA (argv[1], "--list") == 0)   // every top-level window, for diagnosis
    {
        EnumWindows (&listWindow, 0);
        return 0;
    }

    HWND window = nullptr;
    // Wait until the window is up and shown (it is built hidden first).
    for (int i = 0; i < 600; ++i)
    {
        window = FindWindowW (nullptr, L"TESSARIL");
        if (window != nullptr && IsWindowVisible (window))
            break;
        Sleep (100);
    }
    if (window == nullptr)
    {
        std::printf ("no window\n");
        return 1;
    }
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
