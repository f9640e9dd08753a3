/*
 * Expands the resource table's macros into plain vectors and turns a dialog layout into the bytes
 * of an extended dialog template. The small put helpers append to one growing byte vector, so the
 * order of the calls is the binary layout. On builds other than Windows, driverResources gathers
 * dialogs, strings, bitmaps and icons by id into one set for the simulated module.
 */
#include "driver_resources.h"

#include <cstring>

namespace lumbrel_test {

namespace {

// Appends to a vector called controls that must exist where the macro expands; LUMBREL_TEST_DIALOG
// opens a block with a fresh one for each dialog, then hands this macro to the dialog's own
// control list.
#define LUMBREL_TEST_CONTROL(id, cls, text, style, x, y, cx, cy) \
    controls.push_back({id, cls, text, LUMBREL_CONTROL_STYLE | (style), x, y, cx, cy});
#define LUMBREL_TEST_DIALOG(id, caption, cx, cy, CONTROLS) \
    {                                                      \
        std::vector<DialogControl> controls;               \
        CONTROLS(LUMBREL_TEST_CONTROL)                     \
        layouts.push_back({id, caption, cx, cy, controls}); \
    }

// Low byte first, whatever the byte order of the building machine: 0x1234 is stored as 34 12.
void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}

// Widens each byte to one 16-bit unit and ends with a zero unit, so an empty text still takes two
// bytes. Reading as unsigned char keeps a byte such as 0xE9 at 0x00E9 instead of sign-extending it
// to 0xFFE9.
void putText(std::vector<uint8_t>& out, const std::string& text)
{
    for (unsigned char c : text)
        put16(out, c);
    put16(out, 0);
}

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

} // namespace

std::vector<DialogLayout> dialogLayouts()
{
    std::vector<DialogLayout> layouts;
    LUMBREL_DIALOGS(LUMBREL_TEST_DIALOG)
    return layouts;
}

// The layouts are built on the first call and kept in a static, so the returned pointer stays
// valid for later calls. An unknown id gives null.
const DialogLayout* dialogLayout(uint32_t id)
{
    static const std::vector<DialogLayout> layouts = dialogLayouts();
    for (const DialogLayout& layout : layouts)
        if (layout.id == id)
            return &layout;
    return nullptr;
}

std::vector<uint8_t> dialogTemplateBytes(const DialogLayout& layout)
{
    std::vector<uint8_t> out;
    put16(out, 1);        // version
    put16(out, 0xFFFF);   // extended template
    put32(out, 0);        // help id
    put32(out, LUMBREL_PANEL_EXSTYLE);
    put32(out, LUMBREL_PANEL_STYLE);
    put16(out, static_cast<uint16_t>(layout.controls.size()));
    put16(out, LUMBREL_PANEL_X);
    put16(out, LUMBREL_PANEL_Y);
    put16(out, static_cast<uint16_t>(layout.cx));
    put16(out, static_cast<uint16_t>(layout.cy));
    put16(out, 0);   // no menu
    put16(out, 0);   // the dialog class
    putText(out, layout.caption);
    put16(out, LUMBREL_PANEL_FONT_POINTS);
    put16(out, LUMBREL_PANEL_FONT_WEIGHT);
    out.push_back(LUMBREL_PANEL_FONT_ITALIC);
    out.push_back(LUMBREL_PANEL_FONT_CHARSET);
    putText(out, LUMBREL_PANEL_FONT_FACE);
    for (const DialogControl& c : layout.controls) {
        // Each control record must start on a 4-byte boundary counted from the template's start,
        // and the texts before it vary in length: at 70 bytes, two zeros are added.
        while (out.size() % 4 != 0)
            out.push_back(0);
        put32(out, 0);   // help id
        put32(out, 0);   // extended style
        put32(out, c.style);
        put16(out, static_cast<uint16_t>(c.x));
        put16(out, static_cast<uint16_t>(c.y));
        put16(out, static_cast<uint16_t>(c.cx));
        put16(out, static_cast<uint16_t>(c.cy));
        put32(out, static_cast<uint32_t>(c.id));
        putText(out, upper(c.className));
        putText(out, c.text);
        put16(out, 0);   // no creation data
    }
    return out;
}

std::vector<StringResource> stringResources()
{
    std::vector<StringResource> strings;
#define LUMBREL_TEST_STRING(id, text) strings.push_back({id, text});
    LUMBREL_STRINGS(LUMBREL_TEST_STRING)
#undef LUMBREL_TEST_STRING
    return strings;
}

std::vector<uint32_t> bitmapIds()
{
    std::vector<uint32_t> ids;
#define LUMBREL_TEST_BITMAP(id, file) ids.push_back(id);
    LUMBREL_BITMAPS(LUMBREL_TEST_BITMAP)
#undef LUMBREL_TEST_BITMAP
    return ids;
}

std::vector<uint32_t> iconIds()
{
    std::vector<uint32_t> ids;
#define LUMBREL_TEST_ICON(id, file) ids.push_back(id);
    LUMBREL_ICONS(LUMBREL_TEST_ICON)
#undef LUMBREL_TEST_ICON
    return ids;
}

#ifndef _WIN32
sim::ModuleResources driverResources()
{
    sim::ModuleResources r;
    for (const DialogLayout& layout : dialogLayouts())
        r.dialogs[layout.id] = dialogTemplateBytes(layout);
    for (const StringResource& s : stringResources())
        r.strings[s.id] = s.text;
    // A file that is not found, or is shorter than the part to skip, gives an empty vector; the
    // size test keeps data + skip from passing the end.
    auto file = [](const char* name, size_t skip) {
        size_t size = 0;
        const unsigned char* data = resourceFile(name, &size);
        return data == nullptr || size < skip ? std::vector<uint8_t>() : std::vector<uint8_t>(data + skip, data + size);
    };
    // A bitmap resource is the .bmp file without its 14-byte file header.
#define LUMBREL_TEST_BITMAP(id, name) r.bitmaps[id] = file(name, 14);
    LUMBREL_BITMAPS(LUMBREL_TEST_BITMAP)
#undef LUMBREL_TEST_BITMAP
#define LUMBREL_TEST_ICON(id, name) r.icons[id] = file(name, 0);
    LUMBREL_ICONS(LUMBREL_TEST_ICON)
#undef LUMBREL_TEST_ICON
    return r;
}
#endif

} // namespace lumbrel_test
