// GDI objects of the stand-in: solid brushes, bitmaps and device contexts
// with their colours.
#include "internal.h"
#include "sim/hooks.h"
#include "sim/user.h"
#include "user_internal.h"

#include <cstring>
#include <map>

namespace sim::detail {
namespace {

enum class GdiKind { Brush, Bitmap, Dc };

struct GdiObject {
    GdiKind kind = GdiKind::Brush;
    COLORREF colour = 0;          // brush
    LONG width = 0, height = 0;   // bitmap
    WORD bitsPerPixel = 0;
    uint32_t resourceId = 0;
    COLORREF background = 0xFFFFFF;   // dc
    COLORREF text = 0x000000;
    HWND window = nullptr;
};

struct GdiState {
    std::mutex lock;
    std::map<uintptr_t, GdiObject> objects;
    uintptr_t next = 0x00A00010;
};

GdiState& gdi()
{
    static GdiState* s = new GdiState;
    return *s;
}

const bool registered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(gdi().lock);
    gdi().objects.clear();
});

HANDLE add(const GdiObject& object)
{
    std::lock_guard<std::mutex> g(gdi().lock);
    uintptr_t handle = gdi().next;
    gdi().next += 4;
    gdi().objects[handle] = object;
    return reinterpret_cast<HANDLE>(handle);
}

GdiObject* find(HANDLE handle, GdiKind kind)
{
    auto it = gdi().objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == gdi().objects.end() || it->second.kind != kind ? nullptr : &it->second;
}

COLORREF setDcColour(HDC hdc, COLORREF colour, bool background)
{
    std::lock_guard<std::mutex> g(gdi().lock);
    GdiObject* dc = find(hdc, GdiKind::Dc);
    if (dc == nullptr)
        return CLR_INVALID;
    COLORREF& slot = background ? dc->background : dc->text;
    COLORREF previous = slot;
    slot = colour;
    return previous;
}

COLORREF getDcColour(HDC hdc, bool background)
{
    std::lock_guard<std::mutex> g(gdi().lock);
    GdiObject* dc = find(hdc, GdiKind::Dc);
    if (dc == nullptr)
        return CLR_INVALID;
    return background ? dc->background : dc->text;
}

} // namespace

HDC createPaintDc()
{
    GdiObject dc;
    dc.kind = GdiKind::Dc;
    return reinterpret_cast<HDC>(add(dc));
}

void releasePaintDc(HDC dc)
{
    std::lock_guard<std::mutex> g(gdi().lock);
    if (find(dc, GdiKind::Dc) != nullptr)
        gdi().objects.erase(reinterpret_cast<uintptr_t>(dc));
}

HBITMAP createResourceBitmap(LONG width, LONG height, WORD bitsPerPixel, uint32_t resourceId)
{
    GdiObject bitmap;
    bitmap.kind = GdiKind::Bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = bitsPerPixel;
    bitmap.resourceId = resourceId;
    return reinterpret_cast<HBITMAP>(add(bitmap));
}

uint32_t resourceOfBitmap(HBITMAP bitmap)
{
    std::lock_guard<std::mutex> g(gdi().lock);
    GdiObject* b = find(bitmap, GdiKind::Bitmap);
    return b != nullptr ? b->resourceId : 0;
}

} // namespace sim::detail

using namespace sim::detail;

HBRUSH WINAPI CreateSolidBrush(COLORREF color)
{
    GdiObject brush;
    brush.kind = GdiKind::Brush;
    brush.colour = color & 0x00FFFFFF;
    return reinterpret_cast<HBRUSH>(add(brush));
}

BOOL WINAPI DeleteObject(HGDIOBJ ho)
{
    std::lock_guard<std::mutex> g(gdi().lock);
    auto it = gdi().objects.find(reinterpret_cast<uintptr_t>(ho));
    if (it == gdi().objects.end() || it->second.kind == GdiKind::Dc)
        return FALSE;
    gdi().objects.erase(it);
    return TRUE;
}

int WINAPI GetObjectA(HANDLE h, int c, LPVOID pv)
{
    std::lock_guard<std::mutex> g(gdi().lock);
    GdiObject* bitmap = find(h, GdiKind::Bitmap);
    if (bitmap == nullptr)
        return 0;
    if (pv == nullptr)
        return sizeof(BITMAP);
    if (c < static_cast<int>(sizeof(BITMAP)))
        return 0;
    BITMAP out = {};
    out.bmWidth = bitmap->width;
    out.bmHeight = bitmap->height;
    out.bmWidthBytes = ((bitmap->width * bitmap->bitsPerPixel + 15) / 16) * 2;
    out.bmPlanes = 1;
    out.bmBitsPixel = bitmap->bitsPerPixel;
    std::memcpy(pv, &out, sizeof out);
    return sizeof(BITMAP);
}

HDC WINAPI GetDC(HWND hWnd)
{
    if (hWnd != nullptr && !IsWindow(hWnd))
        return nullptr;
    GdiObject dc;
    dc.kind = GdiKind::Dc;
    dc.window = hWnd;
    return reinterpret_cast<HDC>(add(dc));
}

int WINAPI ReleaseDC(HWND, HDC hDC)
{
    std::lock_guard<std::mutex> g(gdi().lock);
    if (find(hDC, GdiKind::Dc) == nullptr)
        return 0;
    gdi().objects.erase(reinterpret_cast<uintptr_t>(hDC));
    return 1;
}

COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color) { return setDcColour(hdc, color, true); }
COLORREF WINAPI GetBkColor(HDC hdc) { return getDcColour(hdc, true); }
COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color) { return setDcColour(hdc, color, false); }
COLORREF WINAPI GetTextColor(HDC hdc) { return getDcColour(hdc, false); }

namespace sim {

size_t gdiObjectCount(const char* kind)
{
    GdiKind wanted = std::strcmp(kind, "brush") == 0    ? GdiKind::Brush
                     : std::strcmp(kind, "bitmap") == 0 ? GdiKind::Bitmap
                                                        : GdiKind::Dc;
    std::lock_guard<std::mutex> g(gdi().lock);
    size_t n = 0;
    for (auto& o : gdi().objects)
        if (o.second.kind == wanted)
            ++n;
    return n;
}

COLORREF brushColour(HBRUSH brush)
{
    std::lock_guard<std::mutex> g(gdi().lock);
    GdiObject* b = find(brush, GdiKind::Brush);
    return b != nullptr ? b->colour : CLR_INVALID;
}

uint32_t bitmapResourceId(HBITMAP bitmap) { return resourceOfBitmap(bitmap); }

} // namespace sim
