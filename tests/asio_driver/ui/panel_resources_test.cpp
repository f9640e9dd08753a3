// The control panel's and the tray's resources as the driver module carries
// them, against the figures of the panel's design written out here: the
// three dialog templates read byte by byte, the colour and unit strings, the
// pictures and the tray icons.
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace lumbrel;
using lumbrel_test::UiTest;

namespace {

// One control as read from a template or as written in the tables below. The extended style has no
// field, because readTemplate checks it on the spot.
struct Control {
    uint32_t id;
    std::string className;
    std::string text;
    uint32_t style;
    int x, y, cx, cy;
    // Compares every field, so that comparing two vectors also checks the order of the controls,
    // which sets the Tab order and the radio group.
    bool operator==(const Control& o) const
    {
        return id == o.id && className == o.className && text == o.text && style == o.style && x == o.x
               && y == o.y && cx == o.cx && cy == o.cy;
    }
};

// Lets gtest print a differing control in readable form. std::hex stays in force on a stream, so
// std::dec has to follow before the coordinates.
std::ostream& operator<<(std::ostream& out, const Control& c)
{
    return out << c.id << " " << c.className << " \"" << c.text << "\" style 0x" << std::hex << c.style << std::dec
               << " (" << c.x << ", " << c.y << ", " << c.cx << ", " << c.cy << ")";
}

// The header of one template. The control count of the resource is not kept, since controls.size()
// shows it. A missing menu or window class is an empty string, and an ordinal appears as "#" with
// its number.
struct Template {
    uint16_t version = 0, signature = 0;
    uint32_t helpId = 0, exStyle = 0, style = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::string menu, windowClass, caption;
    int points = 0, weight = 0, italic = 0, charset = 0;
    std::string face;
    std::vector<Control> controls;
};

// Reads an extended dialog template as the system reads it.
class Reader {
public:
    // Does not own the bytes, which must outlive the reader. A read past the end returns 0 and
    // clears ok_ for good, so a caller may read a whole run of fields and ask ok() once at the
    // end.
    Reader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool ok() const { return ok_; }
    uint32_t u8() { return take(1); }
    uint32_t u16() { return take(2); }
    uint32_t u32() { return take(4); }
    // Takes the 16 bits as signed, so 0xFFFF is read as -1.
    int s16() { return static_cast<int16_t>(take(2)); }
    // Rounds the offset up to a multiple of 4, counted from the start of the template: 61 becomes
    // 64, and 64 stays 64.
    void align4() { at_ = (at_ + 3) & ~size_t(3); }
    // Reads 16-bit characters up to the terminating zero and keeps the low byte of each, which is
    // enough for the plain ASCII texts expected here. A failed read gives 0 and so ends the loop
    // too.
    std::string text()
    {
        std::string s;
        for (uint32_t c = u16(); ok_ && c != 0; c = u16())
            s.push_back(static_cast<char>(c));
        return s;
    }
    // A name or an ordinal; the predefined control classes by their names.
    std::string nameOrOrdinal()
    {
        // The word 0xFFFF announces an ordinal. It is only peeked at, because in any other case it
        // is already the first character of the name, or the zero of an empty one.
        if (peek16() != 0xFFFF)
            return text();
        u16();
        switch (uint32_t ordinal = u16()) {
        case 0x80: return "BUTTON";
        case 0x82: return "STATIC";
        default: return "#" + std::to_string(ordinal);
        }
    }
    // Moves without looking at the size; a later read past the end clears ok_.
    void skip(size_t n) { at_ += n; }

private:
    // Gives 0 at the end of the data. nameOrOrdinal then goes on to text(), whose own read clears
    // ok_.
    uint32_t peek16() const { return at_ + 2 <= size_ ? bytes_[at_] | bytes_[at_ + 1] << 8 : 0; }
    uint32_t take(size_t n)
    {
        if (at_ + n > size_) {
            ok_ = false;
            return 0;
        }
        // Puts the bytes together with the lowest first: 40 08 C8 10 becomes 0x10C80840, the style
        // the templates are expected to have.
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v |= static_cast<uint32_t>(bytes_[at_ + i]) << (8 * i);
        at_ += n;
        return v;
    }
    const uint8_t* bytes_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

// Brings a class stored by name, such as "Button", to the spelling nameOrOrdinal uses for ordinal
// 0x80. Only ASCII letters change.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Reads the fields strictly in the order they are stored, as each read moves the position for the
// next one. Returns false for a missing resource or for data that ends early. Controls are
// appended, so the caller has to pass a fresh Template.
bool readTemplate(uint32_t id, Template* t)
{
    HINSTANCE module = lumbrel_test::driverModule();
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(id), RT_DIALOG);
    if (resource == nullptr)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, resource)));
    Reader r(bytes, SizeofResource(module, resource));
    t->version = static_cast<uint16_t>(r.u16());
    t->signature = static_cast<uint16_t>(r.u16());
    t->helpId = r.u32();
    t->exStyle = r.u32();
    t->style = r.u32();
    const uint32_t count = r.u16();
    t->x = r.s16();
    t->y = r.s16();
    t->cx = r.s16();
    t->cy = r.s16();
    t->menu = r.nameOrOrdinal();
    t->windowClass = r.nameOrOrdinal();
    t->caption = r.text();
    t->points = static_cast<int>(r.u16());
    t->weight = static_cast<int>(r.u16());
    t->italic = static_cast<int>(r.u8());
    t->charset = static_cast<int>(r.u8());
    t->face = r.text();
    // Asking ok() in each round keeps a wrong count from adding empty controls after the data has
    // run out.
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        // Every control record starts on a 4-byte boundary, while the texts and creation data
        // before it can end anywhere.
        r.align4();
        Control c;
        r.u32();   // help id
        EXPECT_EQ(0u, r.u32()) << "extended style of control " << i;
        c.style = r.u32();
        c.x = r.s16();
        c.y = r.s16();
        c.cx = r.s16();
        c.cy = r.s16();
        c.id = r.u32();
        c.className = upper(r.nameOrOrdinal());
        c.text = r.nameOrOrdinal();
        // The inner read takes the length word, the outer call steps over that many bytes. Without
        // it the next record would be read from the wrong place.
        r.skip(r.u16());   // creation data
        t->controls.push_back(c);
    }
    return r.ok();
}

// WS_CHILD | WS_VISIBLE with each control's own style.
constexpr uint32_t Picture = 0x5000020E;      // SS_BITMAP | SS_CENTERIMAGE
constexpr uint32_t GroupBox = 0x50000007;     // BS_GROUPBOX
// WS_GROUP starts the radio group here. The radios that follow lack that style and so belong to
// the same group, which is what lets a click on one uncheck the others.
constexpr uint32_t FirstRadio = 0x50030009;   // BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP
constexpr uint32_t Radio = 0x50000009;        // BS_AUTORADIOBUTTON
constexpr uint32_t PushButton = 0x50010000;   // BS_PUSHBUTTON | WS_TABSTOP

// The radios stand in order of size, 9 units apart from y 11 to y 65, inside the group box that
// reaches from y 1 to y 77. The ids do not follow the sizes: 1021 is 80 and 1020 is 192.
const std::vector<Control> columnControls = {
    {1004, "STATIC", "", Picture, 2, 5, 100, 73},
    {1005, "BUTTON", "Buffer Size", GroupBox, 104, 1, 46, 76},
    {1021, "BUTTON", "80", FirstRadio, 108, 11, 40, 9},
    {1006, "BUTTON", "128", Radio, 108, 20, 40, 9},
    {1020, "BUTTON", "192", Radio, 108, 29, 40, 9},
    {1007, "BUTTON", "256", Radio, 108, 38, 40, 9},
    {1008, "BUTTON", "512", Radio, 108, 47, 40, 9},
    {1009, "BUTTON", "1024", Radio, 108, 56, 40, 9},
    {1010, "BUTTON", "2048", Radio, 108, 65, 40, 9},
};

// Template 1200 is template 1000 with two buttons to the right, so a change in columnControls
// applies to both. The buttons end at x 217 in a dialog 221 units wide.
std::vector<Control> withButtons()
{
    std::vector<Control> controls = columnControls;
    controls.push_back({1013, "BUTTON", "Reset", PushButton, 154, 44, 63, 15});
    controls.push_back({1003, "BUTTON", "Exit", PushButton, 154, 62, 63, 15});
    return controls;
}

// The same seven radios side by side, 30 units apart from x 10 to x 190. Only the last is 10 units
// high.
const std::vector<Control> rowControls = {
    {1021, "BUTTON", "80", FirstRadio, 10, 9, 28, 9},
    {1006, "BUTTON", "128", Radio, 40, 9, 28, 9},
    {1020, "BUTTON", "192", Radio, 70, 9, 28, 9},
    {1007, "BUTTON", "256", Radio, 100, 9, 28, 9},
    {1008, "BUTTON", "512", Radio, 130, 9, 28, 9},
    {1009, "BUTTON", "1024", Radio, 160, 9, 28, 9},
    {1010, "BUTTON", "2048", Radio, 190, 9, 28, 10},
};

} // namespace

TEST_F(UiTest, ThePanelTemplatesCarryTheirDesignedLayout)
{
    const struct {
        uint32_t id;
        const char* caption;
        int cx, cy;
        std::vector<Control> controls;
    } cases[] = {
        {1000, "ASIO Settings", 156, 80, columnControls},
        {1100, "Buffer Size", 228, 25, rowControls},
        {1200, "ASIO Settings", 221, 80, withButtons()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Made anew for each row, because readTemplate would add the controls to those of the row
        // before.
        Template t;
        ASSERT_TRUE(readTemplate(c.id, &t));
        EXPECT_EQ(1, t.version);
        // The signature is what tells this format from the older one, in which the same bytes
        // would be part of other fields.
        EXPECT_EQ(0xFFFF, t.signature);   // an extended template
        EXPECT_EQ(0x10C80840u, t.style);  // WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_SETFONT
        EXPECT_EQ(0x81u, t.exStyle);      // WS_EX_DLGMODALFRAME | WS_EX_TOOLWINDOW
        EXPECT_EQ(6, t.x);
        EXPECT_EQ(6, t.y);
        EXPECT_EQ(c.cx, t.cx);
        EXPECT_EQ(c.cy, t.cy);
        EXPECT_EQ("", t.menu);
        // Without a class name the system uses its standard dialog class.
        EXPECT_EQ("", t.windowClass);
        EXPECT_EQ(c.caption, t.caption);
        EXPECT_EQ(8, t.points);
        EXPECT_EQ(0, t.weight);
        EXPECT_EQ(0, t.italic);
        EXPECT_EQ(1, t.charset);   // DEFAULT_CHARSET
        EXPECT_EQ("MS Shell Dlg", t.face);
        EXPECT_EQ(c.controls, t.controls);
    }
    Template none;
    EXPECT_FALSE(readTemplate(1300, &none));
}

// Strings 1096 to 1299 hold colour texts, in the form that LoadColourString reads. " Samples"
// begins with a blank because it is put straight behind a number, as in "512 Samples".
TEST_F(UiTest, TheStringsPicturesAndIconsAreThereWithTheirDesignedValues)
{
    const struct {
        uint32_t id;
        const char* text;
    } strings[] = {
        {1096, "000000"}, {1097, "FFFFFF"}, {1098, "FFFFFF"}, {1099, "FFFFFF"},
        {1196, "000000"}, {1197, "FFFFFF"}, {1198, "FFFFFF"}, {1199, "FFFFFF"},
        {1296, "000000"}, {1297, "FFFFFF"}, {1298, "FFFFFF"}, {1299, "FFFFFF"},
        {1104, " Samples"}, {1110, "Hz"},
    };
    for (const auto& s : strings) {
        char text[256] = {};
        // LoadStringA returns the length without the terminator, and 0 for a string that does not
        // exist.
        EXPECT_EQ(static_cast<int>(std::strlen(s.text)),
                  LoadStringA(lumbrel_test::driverModule(), s.id, text, sizeof text))
            << s.id;
        EXPECT_STREQ(s.text, text) << s.id;
    }

    // The pictures: 152 x 120 pixels, 8 bits per pixel.
    for (uint32_t id : {100u, 101u, 104u}) {
        SCOPED_TRACE(id);
        HINSTANCE module = lumbrel_test::driverModule();
        HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(id), RT_BITMAP);
        ASSERT_NE(nullptr, resource);
        // Checked first, because the copy below reads a whole header from the resource.
        ASSERT_GE(SizeofResource(module, resource), sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER header;
        // A bitmap resource begins directly with this header, without the file header a .bmp file
        // has in front.
        std::memcpy(&header, LockResource(LoadResource(module, resource)), sizeof header);
        EXPECT_EQ(152, header.biWidth);
        // A negative height only means that the rows are stored from top to bottom, so either sign
        // is accepted.
        EXPECT_EQ(120, std::abs(header.biHeight));
        EXPECT_EQ(8, header.biBitCount);
    }

    // The tray icons: 16 x 16 pixels with 16 colours.
    const sim::ModuleResources resources = lumbrel_test::driverResources();
    for (uint32_t id : {300u, 301u, 302u, 304u}) {
        SCOPED_TRACE(id);
        auto icon = resources.icons.find(id);
        ASSERT_NE(resources.icons.end(), icon);
        const std::vector<uint8_t>& ico = icon->second;
        // The 6 bytes of the icon directory and the 16 of its first entry must be there before
        // they are indexed. Bytes 6, 7 and 8 belong to that first entry, so further images in the
        // file are not looked at.
        ASSERT_GE(ico.size(), 6u + 16u);
        EXPECT_EQ(1, ico[2] | ico[3] << 8);   // an icon file
        EXPECT_GE(ico[4] | ico[5] << 8, 1);
        EXPECT_EQ(16, ico[6]);    // width
        EXPECT_EQ(16, ico[7]);    // height
        EXPECT_EQ(16, ico[8]);    // colours
        EXPECT_NE(nullptr, LoadIconA(lumbrel_test::driverModule(), MAKEINTRESOURCEA(id)));
    }
    // Together with the four ids above this leaves no room for another icon; 303 is a gap in the
    // numbering and must not load.
    EXPECT_EQ(4u, resources.icons.size());
    EXPECT_EQ(nullptr, LoadIconA(lumbrel_test::driverModule(), MAKEINTRESOURCEA(303)));
}
