// The driver module's resources as the tests see them, made from the same
// table as the module's resource script (asio_driver/ui/resources/
// resource_table.h): the dialog layouts, each template's bytes exactly as
// the resource compiler lays them out (an extended template whose control
// classes are upper-case names), and, on the host, the whole set given to
// the stand-in for a module handle.
#pragma once

#include "platform/winapi.h"
#include "ui/resources/resource_table.h"

#ifndef _WIN32
#  include "sim/user.h"
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace lumbrel_test {

struct DialogControl {
    int id;
    std::string className;
    std::string text;
    uint32_t style;   // with WS_CHILD | WS_VISIBLE
    int16_t x, y, cx, cy;
};

struct DialogLayout {
    uint32_t id;
    std::string caption;
    int16_t cx, cy;
    std::vector<DialogControl> controls;
};

std::vector<DialogLayout> dialogLayouts();
const DialogLayout* dialogLayout(uint32_t id);
std::vector<uint8_t> dialogTemplateBytes(const DialogLayout& layout);

struct StringResource {
    uint32_t id;
    std::string text;
};
std::vector<StringResource> stringResources();
std::vector<uint32_t> bitmapIds();
std::vector<uint32_t> iconIds();

#ifndef _WIN32
// The bytes of a resource file of asio_driver/ui/resources by name.
const unsigned char* resourceFile(const char* name, size_t* size);
sim::ModuleResources driverResources();
// The module handle the driver tests attach the driver with.
inline HINSTANCE testModuleHandle() { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10000000)); }
inline void installDriverResources(HINSTANCE module = testModuleHandle())
{
    sim::setModuleResources(module, driverResources());
}
#endif

} // namespace lumbrel_test
