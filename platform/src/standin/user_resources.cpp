// Module resources: FindResource and friends, strings, icons and bitmaps,
// from what the simulated machine holds per module (sim::setModuleResources).
#include "internal.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/user.h"
#include "user_internal.h"

#include <cstring>
#include <map>
#include <memory>
#include <tuple>

namespace {

// An HRSRC is the address of one of these: FindResourceA hands it out, and LoadResource,
// SizeofResource and LoadBitmapA cast it back. `bytes` points into the data that `owner` holds, so
// the two must be set together.
struct ResourceRef {
    std::shared_ptr<const sim::ModuleResources> owner;   // keeps the bytes alive
    const std::vector<uint8_t>* bytes = nullptr;
};

struct IconInfo {
    uint32_t resourceId = 0;
    int width = 0, height = 0;
};

// Everything here is guarded by `lock`, which is not recursive: the helpers marked "under the
// lock" rely on their caller holding it and must not take it themselves. `refs` owns the objects
// whose addresses serve as HRSRC values, so erasing an entry ends that handle.
struct ResourceState {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<const sim::ModuleResources>> modules;
    std::map<std::tuple<uintptr_t, uintptr_t, uint32_t>, std::unique_ptr<ResourceRef>> refs;
    std::map<std::pair<uintptr_t, uint32_t>, HICON> sharedIcons;
    std::map<uintptr_t, IconInfo> icons;
    // The reset hook leaves this counter alone, so an icon handle from before a reset is not
    // handed out again for a different icon.
    uintptr_t nextIcon = 0x00B00010;
};

// Created on first use, so it is ready for whichever static initializer asks first, and not
// destroyed, so code that runs during static destruction can still reach it.
ResourceState& resources()
{
    static ResourceState* s = new ResourceState;
    return *s;
}

const bool registered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(resources().lock);
    resources().modules.clear();
    resources().refs.clear();
    resources().sharedIcons.clear();
    resources().icons.clear();
});

// Null and the handle from sim::moduleHandle("") give the same key, so resources stored under one
// are found through the other.
uintptr_t moduleKey(HMODULE module)
{
    return module != nullptr ? reinterpret_cast<uintptr_t>(module)
                             : reinterpret_cast<uintptr_t>(sim::moduleHandle(""));
}

// Under the lock: the module's resources, or null with the error set.
std::shared_ptr<const sim::ModuleResources> moduleResources(HMODULE module)
{
    auto it = resources().modules.find(moduleKey(module));
    if (it == resources().modules.end()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return it->second;
}

// Under the lock: a resource of a numeric id in one of the byte tables.
const std::vector<uint8_t>* findBytes(const sim::ModuleResources& r, LPCSTR type, uint32_t id)
{
    const std::map<uint32_t, std::vector<uint8_t>>* table = nullptr;
    // Numeric resource types are small integers cast to pointers, so this compares numbers, not
    // text. FindResourceA has already turned away string types.
    if (type == RT_DIALOG)
        table = &r.dialogs;
    else if (type == RT_BITMAP)
        table = &r.bitmaps;
    if (table == nullptr) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    auto it = table->find(id);
    if (it == table->end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return &it->second;
}

// Copies through memcpy because the offset may be unaligned for T. A read that would pass the end
// yields zero, so an icon file cut off before its count field fails the count check in LoadIconA.
template <typename T> T readAt(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value{};
    if (offset + sizeof(T) <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

} // namespace

HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType)
{
    if (!IS_INTRESOURCE(lpName) || !IS_INTRESOURCE(lpType)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);   // only numeric names are known
        return nullptr;
    }
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(lpName));
    std::lock_guard<std::mutex> g(resources().lock);
    auto module = moduleResources(hModule);
    if (module == nullptr)
        return nullptr;
    const std::vector<uint8_t>* bytes = findBytes(*module, lpType, id);
    if (bytes == nullptr)
        return nullptr;
    // The type is part of the key because a dialog and a bitmap of one module may carry the same
    // id.
    auto key = std::make_tuple(moduleKey(hModule), reinterpret_cast<uintptr_t>(lpType), id);
    auto& ref = resources().refs[key];
    // Looking up the same resource twice gives the same handle. Once setModuleResources has
    // replaced the module's data, `owner` differs and a new ResourceRef takes the place of the old
    // one, so an HRSRC from before the replacement must not be used after this lookup.
    if (ref == nullptr || ref->owner != module)
        ref.reset(new ResourceRef{module, bytes});
    return reinterpret_cast<HRSRC>(ref.get());
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo)
{
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* ref = reinterpret_cast<ResourceRef*>(hResInfo);
    // The HGLOBAL is the data pointer itself, which is why LockResource can return its argument.
    // Nothing is copied; the bytes last as long as some owner holds the module's resources.
    return const_cast<uint8_t*>(ref->bytes->data());
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo)
{
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(reinterpret_cast<ResourceRef*>(hResInfo)->bytes->size());
}

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax)
{
    if (lpBuffer == nullptr || cchBufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    lpBuffer[0] = '\0';
    std::lock_guard<std::mutex> g(resources().lock);
    auto module = moduleResources(hInstance);
    if (module == nullptr)
        return 0;
    auto it = module->strings.find(uID & 0xFFFF);
    if (it == module->strings.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // One place is kept for the terminator: a 10-character string in a buffer of 8 is cut to 7
    // characters, and 7 is returned.
    size_t n = std::min<size_t>(it->second.size(), static_cast<size_t>(cchBufferMax - 1));
    std::memcpy(lpBuffer, it->second.data(), n);
    lpBuffer[n] = '\0';
    return static_cast<int>(n);
}

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName)
{
    if (!IS_INTRESOURCE(lpIconName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    uint32_t id = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(lpIconName));
    std::lock_guard<std::mutex> g(resources().lock);
    // A null instance means the system's icons here, so it gets key 0 and does not go through
    // moduleKey. The cache is consulted before the module's data, so an icon loaded earlier keeps
    // its handle and size even after setModuleResources.
    auto key = std::make_pair(hInstance != nullptr ? reinterpret_cast<uintptr_t>(hInstance) : 0, id);
    auto shared = resources().sharedIcons.find(key);
    if (shared != resources().sharedIcons.end())
        return shared->second;   // icons from LoadIcon are shared
    IconInfo info;
    info.resourceId = id;
    if (hInstance == nullptr) {
        if (id < 32512 || id > 32518) {   // the system's own icons
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        info.width = info.height = 32;
    } else {
        auto module = moduleResources(hInstance);
        if (module == nullptr)
            return nullptr;
        auto it = module->icons.find(id);
        if (it == module->icons.end()) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        // An .ico file: reserved 0, type 1, count, then 16-byte entries.
        const std::vector<uint8_t>& ico = it->second;
        if (readAt<WORD>(ico, 0) != 0 || readAt<WORD>(ico, 2) != 1 || readAt<WORD>(ico, 4) == 0) {
            SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
            return nullptr;
        }
        // Bytes 6 and 7 are the width and height in the first entry, right after the six-byte
        // header. A byte cannot hold 256, so 0 stands for it. Later entries are not looked at.
        BYTE w = readAt<BYTE>(ico, 6), h = readAt<BYTE>(ico, 7);
        info.width = w == 0 ? 256 : w;
        info.height = h == 0 ? 256 : h;
    }
    HICON icon = reinterpret_cast<HICON>(resources().nextIcon);
    resources().nextIcon += 4;
    resources().icons[reinterpret_cast<uintptr_t>(icon)] = info;
    resources().sharedIcons[key] = icon;
    return icon;
}

BOOL WINAPI DestroyIcon(HICON hIcon)
{
    std::lock_guard<std::mutex> g(resources().lock);
    // The icon stays in the tables because LoadIconA shares it between callers; the result just
    // tells whether the handle is known.
    return resources().icons.count(reinterpret_cast<uintptr_t>(hIcon)) != 0 ? TRUE : FALSE;
}

HBITMAP WINAPI LoadBitmapA(HINSTANCE hInstance, LPCSTR lpBitmapName)
{
    // FindResourceA takes the mutex itself, so it must not be held here.
    HRSRC resource = FindResourceA(hInstance, lpBitmapName, RT_BITMAP);
    if (resource == nullptr)
        return nullptr;
    const std::vector<uint8_t>& dib = *reinterpret_cast<ResourceRef*>(resource)->bytes;
    BITMAPINFOHEADER header;
    if (dib.size() < sizeof header) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    std::memcpy(&header, dib.data(), sizeof header);
    if (header.biSize < sizeof header || header.biWidth <= 0 || header.biHeight == 0) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // A negative height marks a DIB stored top row first; -48 and 48 both describe a bitmap 48
    // rows high.
    LONG height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    return sim::detail::createResourceBitmap(header.biWidth, height, header.biBitCount,
                                             static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(lpBitmapName)));
}

namespace sim {

void setModuleResources(HINSTANCE module, ModuleResources r)
{
    std::lock_guard<std::mutex> g(resources().lock);
    // Replaces the module's whole set. Handles already given out keep the old set alive through
    // their `owner`.
    resources().modules[moduleKey(module)] = std::make_shared<const ModuleResources>(std::move(r));
}

uint32_t iconResourceId(HICON icon)
{
    std::lock_guard<std::mutex> g(resources().lock);
    auto it = resources().icons.find(reinterpret_cast<uintptr_t>(icon));
    // 0 is the answer for an unknown handle.
    return it == resources().icons.end() ? 0 : it->second.resourceId;
}

} // namespace sim
