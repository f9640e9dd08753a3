// The configuration block image, identifier parsing and module start.
#include "driver_fixture.h"
#ifndef _WIN32
#include "sim_driver_support.h"
#endif

#include <cstring>

using namespace lumbrel;
using lumbrel_test::DriverTest;

namespace {

// Viewing the block as raw bytes lets the tests check absolute offsets independently of how the
// struct's members are declared.
const uint8_t* blockBytes() { return reinterpret_cast<const uint8_t*>(&OemConfigBlock); }

// Copies instead of dereferencing because an offset need not be a multiple of 4: the end mark is
// read at 698. The value comes out in the machine's own byte order.
uint32_t u32At(size_t offset)
{
    uint32_t v;
    std::memcpy(&v, blockBytes() + offset, 4);
    return v;
}

// `limit` caps the search, so a field that lost its terminator gives `limit` characters instead of
// running on into the next record.
std::string textAt(size_t offset, size_t limit)
{
    const char* p = reinterpret_cast<const char*>(blockBytes() + offset);
    return std::string(p, strnlen(p, limit));
}

// Dumps the structure as it lies in memory, so on a little-endian machine the first three fields
// show their bytes reversed against the identifier's text.
std::string guidBytes(const GUID& g)
{
    uint8_t b[16];
    std::memcpy(b, &g, 16);
    std::string out;
    // Exactly two digits, a space and the terminator.
    char hex[4];
    for (uint8_t v : b) {
        std::snprintf(hex, sizeof hex, "%02X ", v);
        out += hex;
    }
    // Drops the space after the last byte, since the expected strings end on a digit.
    out.pop_back();
    return out;
}

} // namespace

// A record is a 4-byte tag, a 4-byte length and its data. The length counts its own four bytes but
// not the tag: $HID at 8 with length 264 holds 260 bytes of data, and the next tag sits at 8 + 4 +
// 264 = 276.
TEST(ConfigBlockImage, RecordsSitAtTheirOffsetsWithTheirLengthsAndEndMark)
{
    struct Record {
        const char* tag;
        size_t tagAt;
        uint32_t length;
    };
    const Record records[] = {
        {"$HID", 8, 264},   {"$OEM", 276, 264}, {"$LIS", 544, 8}, {"$LOS", 556, 8},
        {"$LIM", 568, 8},   {"$LOM", 580, 8},   {"$BSK", 592, 8}, {"$DFL", 604, 8},
        {"$INS", 616, 8},   {"$BSZ", 628, 8},   {"$CPL", 640, 8}, {"$CLS", 652, 42},
    };
    ASSERT_EQ(0, std::memcmp(blockBytes(), "oEmCoNfG", 8));
    size_t expectedNext = 8;
    for (const Record& r : records) {
        SCOPED_TRACE(r.tag);
        EXPECT_EQ(expectedNext, r.tagAt);   // records follow each other without gaps
        EXPECT_EQ(0, std::memcmp(blockBytes() + r.tagAt, r.tag, 4));
        EXPECT_EQ(r.length, u32At(r.tagAt + 4));
        expectedNext = r.tagAt + 4 + r.length;
    }
    // The last record, $CLS, ends at 652 + 4 + 42 = 698, where the end mark starts.
    EXPECT_EQ(698u, expectedNext);
    EXPECT_EQ(0u, u32At(698));
    // All tags sit at multiples of 4, so an aligned base also aligns every length and every
    // numeric value.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(&OemConfigBlock) % 4);
}

TEST(ConfigBlockImage, HoldsThisFlavoursValues)
{
#if LUMBREL_FLAVOUR_64
    // Data starts 8 bytes behind its tag, hence 16 for the tag at 8, and the limit 260 is the
    // record length less the length field itself.
    EXPECT_EQ("USB\\VID_200C&PID_1002&REV_0100&MI_00", textAt(16, 260));
    EXPECT_EQ("CorvaneAsioPardolin", textAt(284, 260));
    // Taken with a fixed length of 38 because the class text fills its data completely (42 - 4)
    // and has no terminator of its own.
    EXPECT_EQ("{DF83B1FC-6DE1-4072-B97B-C80B98AB62CF}", std::string(reinterpret_cast<const char*>(blockBytes() + 660), 38));
#else
    EXPECT_EQ("USB\\VID_4446&PID_0001", textAt(16, 260));
    EXPECT_EQ("Corvane ASIO TESSARIL", textAt(284, 260));
    EXPECT_EQ("{3B044C5C-8A96-4F5F-993B-33254E117467}", std::string(reinterpret_cast<const char*>(blockBytes() + 660), 38));
#endif
    // The nine numeric values from $LIS to $CPL follow in record order, 12 bytes apart, each 8
    // bytes behind its tag: 544 + 8 = 552 up to 640 + 8 = 648.
    EXPECT_EQ(0u, u32At(552));
    EXPECT_EQ(0u, u32At(564));
    EXPECT_EQ(0xFFFFFFFFu, u32At(576));
    EXPECT_EQ(0xFFFFFFFFu, u32At(588));
    EXPECT_EQ(2u, u32At(600));
    EXPECT_EQ(0u, u32At(612));
    EXPECT_EQ(0u, u32At(624));
    EXPECT_EQ(256u, u32At(636));
    EXPECT_EQ(1200u, u32At(648));
    // Bytes behind the text terminators are zero in the shipped block.
    for (size_t i = 16 + textAt(16, 260).size(); i < 276; ++i)
        ASSERT_EQ(0, blockBytes()[i]) << i;
}

TEST(ConfigBlockImage, ClassIdTextIsABracedUppercaseIdentifier)
{
    const char* text = OemConfigBlock.ClassIdText;
    ASSERT_EQ('{', text[0]);
    ASSERT_EQ('}', text[37]);
    for (size_t i = 1; i < 37; ++i) {
        SCOPED_TRACE(i);
        // With the brace at 0, groups of 8, 4, 4, 4 and 12 digits put the hyphens at 9, 14, 19 and
        // 24.
        if (i == 9 || i == 14 || i == 19 || i == 24)
            EXPECT_EQ('-', text[i]);
        else
            EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'));
    }
    EXPECT_EQ('\0', OemConfigBlock.EndMark[0]);   // the end mark terminates it
}

TEST(ConfigBlock, DriverNameCopiesAreBounded)
{
    char big[64];
    size_t n = CopyDriverName(big, sizeof big);
    EXPECT_EQ(std::strlen(OemConfigBlock.DriverName), n);
    EXPECT_STREQ(OemConfigBlock.DriverName, big);
    EXPECT_LE(n, DriverNameMaxLength);

    char small[8];
    // The non-zero fill means that the terminator compared below can only come from the copy.
    std::memset(small, 'x', sizeof small);
    // Room for 8 gives 7 characters and a terminator, and the returned count leaves the terminator
    // out.
    EXPECT_EQ(7u, CopyDriverName(small, sizeof small));
    EXPECT_EQ(std::string(OemConfigBlock.DriverName, 7), small);
    EXPECT_EQ(0u, CopyDriverName(small, 0));
}

TEST(ConfigBlock, TextFieldLengthStopsAtTheTerminatorOrOneShortOfTheField)
{
    char field[OemTextFieldSize];
    std::memset(field, 'n', sizeof field);   // no terminator at all
    EXPECT_EQ(OemTextFieldSize - 1, OemTextLength(field));
    // Writes "abc", a zero, "xyz" and the literal's own zero. The rest of the field is still 'n',
    // so only a search from the front that stops at the first zero gives 3.
    std::memcpy(field, "abc\0xyz", 8);       // leftovers behind the terminator
    EXPECT_EQ(3u, OemTextLength(field));
    field[0] = '\0';
    EXPECT_EQ(0u, OemTextLength(field));
    EXPECT_EQ(std::strlen(OemConfigBlock.DriverName), DriverNameLength());
}

// `bytes` must be in the format of guidBytes: uppercase pairs separated by single spaces.
struct GuidCase {
    const char* text;
    const char* bytes;
};

class ParseGuidStringTest : public ::testing::TestWithParam<GuidCase> {};

// The first three groups are stored as little-endian numbers and the last two in text order:
// 3B044C5C becomes 5C 4C 04 3B, while 993B stays 99 3B.
TEST_P(ParseGuidStringTest, GivesTheInMemoryLayout)
{
    GUID g;
    // Any byte the parser leaves unwritten would show up as AA. The short identifier needs this,
    // as its missing digits must come out as zeros.
    std::memset(&g, 0xAA, sizeof g);
    ParseGuidString(GetParam().text, &g);
    EXPECT_EQ(GetParam().bytes, guidBytes(g));
}

// Each full identifier appears in upper and lower case with the same expected bytes, so the parser
// has to accept both.
INSTANTIATE_TEST_SUITE_P(
    Ids, ParseGuidStringTest,
    ::testing::Values(
        GuidCase{"{3B044C5C-8A96-4F5F-993B-33254E117467}", "5C 4C 04 3B 96 8A 5F 4F 99 3B 33 25 4E 11 74 67"},
        GuidCase{"{3b044c5c-8a96-4f5f-993b-33254e117467}", "5C 4C 04 3B 96 8A 5F 4F 99 3B 33 25 4E 11 74 67"},
        GuidCase{"{A26078C5-2840-4726-B427-E60FC8FEE403}", "C5 78 60 A2 40 28 26 47 B4 27 E6 0F C8 FE E4 03"},
        GuidCase{"{a26078c5-2840-4726-b427-e60fc8fee403}", "C5 78 60 A2 40 28 26 47 B4 27 E6 0F C8 FE E4 03"},
        GuidCase{"{DF83B1FC-6DE1-4072-B97B-C80B98AB62CF}", "FC B1 83 DF E1 6D 72 40 B9 7B C8 0B 98 AB 62 CF"},
        GuidCase{"{df83b1fc-6de1-4072-b97b-c80b98ab62cf}", "FC B1 83 DF E1 6D 72 40 B9 7B C8 0B 98 AB 62 CF"},
        // Too few digits within the 38-character field: the rest stays zero.
        GuidCase{"{12345678-9ABC}", "78 56 34 12 BC 9A 00 00 00 00 00 00 00 00 00 00"}));

TEST(ParseGuidString, ReadsNoFurtherThanTheFieldWithoutTerminator)
{
    // 38 characters with no terminator, followed by more hex digits that
    // must not be taken.
    char field[48];
    // The last group has 10 digits instead of 12, which leaves the parser one byte short at the
    // closing brace. Were it to read on past the two filler hyphens, the F digits from position 38
    // would end up in that last byte.
    std::memcpy(field, "{00000000-0000-0000-0000-0000000000}", 36);
    std::memcpy(field + 36, "--", 2);
    std::memcpy(field + 38, "FFFFFFFFFF", 10);
    GUID g;
    ParseGuidString(field, &g);
    EXPECT_EQ("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", guidBytes(g));
}

TEST_F(DriverTest, AttachPreparesClassKeyAndIdentifiers)
{
    ModuleProcessAttach(reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10000000)));
    EXPECT_EQ(reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10000000)), ModuleHandle);
#if LUMBREL_FLAVOUR_64
    EXPECT_STREQ("SOFTWARE\\Classes\\CLSID\\{DF83B1FC-6DE1-4072-B97B-C80B98AB62CF}", ClassKeyPath);
    EXPECT_EQ("FC B1 83 DF E1 6D 72 40 B9 7B C8 0B 98 AB 62 CF", guidBytes(DriverClsid));
#else
    EXPECT_STREQ("SOFTWARE\\Classes\\CLSID\\{3B044C5C-8A96-4F5F-993B-33254E117467}", ClassKeyPath);
    EXPECT_EQ("5C 4C 04 3B 96 8A 5F 4F 99 3B 33 25 4E 11 74 67", guidBytes(DriverClsid));
#endif
    // Outside the flavour switch: the control identifier is the same in both builds, unlike the
    // class identifier.
    EXPECT_EQ("C5 78 60 A2 40 28 26 47 B4 27 E6 0F C8 FE E4 03", guidBytes(ControlIid));
}

#ifndef _WIN32   // the call log and the fake system modules exist only on the simulated machine
// Both detaches run on one set-up. The first must leave everything in place, which gives the
// second something to tear down.
TEST_F(DriverTest, DetachAtProcessEndTouchesNothingButUnloadFreesAll)
{
    lumbrel_test::installMmcssModules();
    ModuleProcessAttach(nullptr);
    DriverGlobalInit();
    LoadMmcss();
    // Forgets the calls made during set-up, so the counts below cover the detaches alone.
    sim::clearCalls();

    // The process is ending: no library is unloaded, nothing is torn down.
    ModuleProcessDetach(true);
    EXPECT_TRUE(sim::callsOf("FreeLibrary").empty());
    EXPECT_TRUE(MmcssLoaded());
    EXPECT_TRUE(GlobalInitDone());

    // An unload by FreeLibrary runs the whole shut-down.
    ModuleProcessDetach(false);
    EXPECT_EQ(2u, sim::callsOf("FreeLibrary").size());
    EXPECT_FALSE(MmcssLoaded());
    EXPECT_FALSE(GlobalInitDone());
    EXPECT_EQ(0, lumbrel_test::moduleLoadCount("AVRT"));
    EXPECT_EQ(0, lumbrel_test::moduleLoadCount("DWMAPI"));
}
#endif

// Neither DriverGlobalInit nor LoadMmcss has run here, so the shut-down has to cope with parts
// that were never set up.
TEST_F(DriverTest, DetachWithoutHostLeavesNothingBehind)
{
    ModuleProcessAttach(nullptr);
    ModuleProcessDetach(false);
    EXPECT_FALSE(GlobalInitDone());
    EXPECT_FALSE(MmcssLoaded());
    // A second detach, as after a driver-wide set-up was deleted, is harmless.
    ModuleProcessDetach(false);
}

TEST(ConfigBlockImage, BuiltModuleCarriesTheBlockOnceForPatching)
{
    // A patching tool finds the block by its magic in the built module.
    FILE* file = std::fopen(LUMBREL_MODULE_FILE, "rb");
    // Stops the test here, because the reads below need an open file.
    ASSERT_NE(nullptr, file) << LUMBREL_MODULE_FILE;
    std::string image;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        image.append(chunk, n);
    std::fclose(file);
    // The string holds the whole file including its zero bytes, and the search goes by its size,
    // so zeros ahead of the magic do not end it.
    size_t at = image.find("oEmCoNfG");
    ASSERT_NE(std::string::npos, at);
    // Searching again from one byte further proves that the match is unique. With a second copy of
    // the magic, a tool could patch the wrong place.
    EXPECT_EQ(std::string::npos, image.find("oEmCoNfG", at + 1));
    // Must hold before the comparison below, which reads the full block size from the match
    // onwards.
    ASSERT_LE(at + OemConfigBlockSize, image.size());
    // Equality with the block linked into this test carries the offsets and values checked above
    // over to the built module.
    EXPECT_EQ(0, std::memcmp(image.data() + at, blockBytes(), OemConfigBlockSize));
}
