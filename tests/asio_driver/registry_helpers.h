// Direct registry access for the driver's tests (HKEY_CURRENT_USER).
#pragma once

#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lumbrel_test {

// Writes and reads single values under HKEY_CURRENT_USER, so that a test can lay down settings and
// look at what is stored. putDword goes through putValue, which creates the key when it is absent;
// the readers open with KEY_READ and create nothing. A failed ASSERT in a writer marks the test as
// failed but leaves only the helper, not the test body.
inline void putValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(key);
}

inline void putDword(const std::string& path, const char* name, uint32_t value)
{
    DWORD v = value;
    putValue(path, name, REG_DWORD, &v, sizeof v);
}

inline bool keyExists(const std::string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

inline std::optional<uint32_t> getDword(const std::string& path, const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD value = 0, size = sizeof value, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A missing value, another type or a size other than four bytes gives nullopt, so a stored 0
    // stays distinct from no usable value.
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != 4)
        return std::nullopt;
    return value;
}

} // namespace lumbrel_test
