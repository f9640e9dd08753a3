// The product values of this build. Only this unit sees the initialiser;
// everything else reads the block through its fixed offsets.
#include "module/config_block.h"

namespace lumbrel {

#define LUMBREL_U32_RECORD(tag) {{tag[0], tag[1], tag[2], tag[3]}, 8}

#if LUMBREL_FLAVOUR_64
#  define LUMBREL_HID "USB\\VID_200C&PID_1002&REV_0100&MI_00"
#  define LUMBREL_OEM "CorvaneAsioPardolin"
#  define LUMBREL_CLS "{DF83B1FC-6DE1-4072-B97B-C80B98AB62CF}"
#else
#  define LUMBREL_HID "USB\\VID_4446&PID_0001"
#  define LUMBREL_OEM "Corvane ASIO TESSARIL"
#  define LUMBREL_CLS "{3B044C5C-8A96-4F5F-993B-33254E117467}"
#endif

// Kept in the image even though no code of the module refers to it by name
// outside the driver: a patching tool finds it by its magic.
__attribute__((used)) const OemConfigBlockImage OemConfigBlock = {
    {'o', 'E', 'm', 'C', 'o', 'N', 'f', 'G'},
    {{'$', 'H', 'I', 'D'}, 264}, LUMBREL_HID,
    {{'$', 'O', 'E', 'M'}, 264}, LUMBREL_OEM,
    LUMBREL_U32_RECORD("$LIS"), 0,
    LUMBREL_U32_RECORD("$LOS"), 0,
    LUMBREL_U32_RECORD("$LIM"), -1,
    LUMBREL_U32_RECORD("$LOM"), -1,
    LUMBREL_U32_RECORD("$BSK"), 2,
    LUMBREL_U32_RECORD("$DFL"), 0,
    LUMBREL_U32_RECORD("$INS"), 0,
    LUMBREL_U32_RECORD("$BSZ"), 256,
    LUMBREL_U32_RECORD("$CPL"), 1200,
    {{'$', 'C', 'L', 'S'}, 42},
    {LUMBREL_CLS[0], LUMBREL_CLS[1], LUMBREL_CLS[2], LUMBREL_CLS[3], LUMBREL_CLS[4], LUMBREL_CLS[5],
     LUMBREL_CLS[6], LUMBREL_CLS[7], LUMBREL_CLS[8], LUMBREL_CLS[9], LUMBREL_CLS[10], LUMBREL_CLS[11],
     LUMBREL_CLS[12], LUMBREL_CLS[13], LUMBREL_CLS[14], LUMBREL_CLS[15], LUMBREL_CLS[16],
     LUMBREL_CLS[17], LUMBREL_CLS[18], LUMBREL_CLS[19], LUMBREL_CLS[20], LUMBREL_CLS[21],
     LUMBREL_CLS[22], LUMBREL_CLS[23], LUMBREL_CLS[24], LUMBREL_CLS[25], LUMBREL_CLS[26],
     LUMBREL_CLS[27], LUMBREL_CLS[28], LUMBREL_CLS[29], LUMBREL_CLS[30], LUMBREL_CLS[31],
     LUMBREL_CLS[32], LUMBREL_CLS[33], LUMBREL_CLS[34], LUMBREL_CLS[35], LUMBREL_CLS[36],
     LUMBREL_CLS[37]},
    {0, 0, 0, 0},
};

static_assert(sizeof(LUMBREL_CLS) == OemGuidTextLength + 1, "class id text is 38 characters");
static_assert(sizeof(LUMBREL_OEM) <= DriverNameMaxLength + 1, "driver name fits getDriverName");

} // namespace lumbrel
