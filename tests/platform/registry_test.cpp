// Conformance of the registry calls: builds against the stand-in and against
// Windows itself. Works under HKCU\Software\TessarilPlatformTest.
#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each test gets a newly created Settings key, open in key with full access, and the whole test
// tree is removed before and after it. No test can therefore see values or subkeys left by
// another.
class Registry : public ::testing::Test {
protected:
    HKEY key = nullptr;
    void SetUp() override
    {
        // Clears what a run that stopped before TearDown may have left. The result is ignored
        // because the tree is normally absent.
        RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\TessarilPlatformTest");
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\TessarilPlatformTest\\Settings", 0,
                                                 nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition));
        // Confirms that the deletion above worked; REG_OPENED_EXISTING_KEY would mean that old
        // contents are still there.
        EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    }
    void TearDown() override
    {
        // key is still null if SetUp failed before it was opened. The handle is closed before its
        // tree is deleted.
        if (key != nullptr)
            RegCloseKey(key);
        RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\TessarilPlatformTest");
    }
    // An ASSERT in a helper returns only from the helper: on a failure the test is marked as
    // failed, but its body goes on.
    void setDword(const char* name, DWORD value)
    {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
    }
};

} // namespace

TEST_F(Registry, DwordSizeAndTypeResults)
{
    setDword("Flags", 0x12345678);
    DWORD type = 0, size = 0;
    // Size query with no buffer.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Flags", nullptr, &type, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(4u, size);
    // Too small: ERROR_MORE_DATA with the size needed.
    WORD small = 0;
    // size is both input and output: it goes in as the 2 bytes of room in a WORD and comes back as
    // the 4 bytes needed. That is why it is set again before each call that passes a buffer.
    size = sizeof(small);
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "Flags", nullptr, &type, reinterpret_cast<BYTE*>(&small), &size));
    EXPECT_EQ(4u, size);
    DWORD value = 0;
    size = sizeof(value);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Flags", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(0x12345678u, value);
    // Missing value, missing key.
    size = sizeof(value);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Missing", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size));
    HKEY missing = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\TessarilPlatformTest\\Nope", 0, KEY_READ, &missing));
    // Deleting a missing value reports the same error as reading one, so callers can tell "not
    // there" from other failures.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, "Missing"));
}

TEST_F(Registry, PathSeparators)
{
    HKEY other = nullptr;
    // Doubled, tripled and trailing separators are accepted and name the
    // same keys; a leading one is refused.
    for (const char* path : {"Software\\\\TessarilPlatformTest\\Settings\\",
                             "Software\\TessarilPlatformTest\\\\Settings",
                             "Software\\TessarilPlatformTest\\\\\\Settings\\\\"}) {
        // A path with extra separators must open a key that SetUp made, as no other Settings key
        // exists under this tree.
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &other)) << path;
        RegCloseKey(other);
    }
    // Opening and creating both refuse a leading separator, even though the key named in the open
    // call exists.
    EXPECT_EQ(ERROR_BAD_PATHNAME,
              RegOpenKeyExA(HKEY_CURRENT_USER, "\\Software\\TessarilPlatformTest", 0, KEY_READ, &other));
    EXPECT_EQ(ERROR_BAD_PATHNAME, RegCreateKeyExA(HKEY_CURRENT_USER, "\\Software\\TessarilPlatformTest\\F", 0,
                                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr));

    // Creating through empty components makes no empty-named keys: "\\B\\C"
    // makes B and C under it, "D\\" and "E\\\\" make D and E.
    for (const char* path : {"Software\\TessarilPlatformTest\\\\B\\\\C", "Software\\TessarilPlatformTest\\D\\",
                             "Software\\TessarilPlatformTest\\E\\\\"}) {
        // The disposition speaks of the last real component: C for the first path, D and E for the
        // two that end in separators. Had a trailing separator named something else, the
        // enumeration below would show it.
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 &other, &disposition))
            << path;
        EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition) << path;
        RegCloseKey(other);
    }
    EXPECT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\TessarilPlatformTest\\B\\C", 0, KEY_READ, &other));
    RegCloseKey(other);
    HKEY root = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\TessarilPlatformTest", 0, KEY_READ, &root));
    std::string names;
    // The loop has no count to go by; it ends at the first index for which the call does not
    // succeed.
    for (DWORD i = 0;; ++i) {
        char name[64];
        // Set again on each pass, because the call replaces it with the length of the name it
        // returned; carried over, a short name would leave too little room for the next.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names += std::string(names.empty() ? "" : ",") + name;
    }
    RegCloseKey(root);
    // B, D and E come from the loop above and Settings from SetUp. C lies under B and so is not
    // listed, and an empty-named key would show as an extra comma.
    EXPECT_EQ("B,D,E,Settings", names);

    // The empty path opens the key itself.
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(key, "", 0, KEY_READ, &other));
    RegCloseKey(other);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirCase)
{
    setDword("SampleRate", 44100);
    // The second write replaces the data, but the name keeps the spelling of the first, as the
    // enumeration below shows.
    setDword("SAMPLERATE", 48000);   // the same value
    DWORD value = 0, size = sizeof(value);
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(key, "samplerate", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
    EXPECT_EQ(48000u, value);

    HKEY sub = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(key, "Defaults", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr));
    RegCloseKey(sub);
    DWORD disposition = 0;
    // Every component differs in case from the key that was created, including Defaults, so
    // REG_OPENED_EXISTING_KEY shows that the whole path is matched without regard to case.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\tessarilplatformtest\\SETTINGS\\defaults", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &sub, &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    RegCloseKey(sub);

    char name[64];
    DWORD length = sizeof(name);
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("Defaults", name);
    // The returned length leaves out the NUL: 8 characters for "Defaults", though the buffer needs
    // 9.
    EXPECT_EQ(8u, length);
    length = sizeof(name);
    // Index 1 is already past the end, so the differently spelled create made no second subkey.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr));
    length = sizeof(name);
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 0, name, &length, nullptr, &type, nullptr, nullptr));
    EXPECT_STREQ("SampleRate", name);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    length = 4;   // "SampleRate" needs 11 with its NUL
    // A name that does not fit gives ERROR_MORE_DATA, not ERROR_NO_MORE_ITEMS, so an enumeration
    // can tell a short buffer from the end of the list.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Registry, StringsBinaryAndMultiStrings)
{
    const char text[] = "Corvane TESSARIL";
    // sizeof counts the NUL: 16 characters and the terminator are stored as 17 bytes.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)));
    char buffer[64] = {};
    DWORD type = 0, size = sizeof(buffer);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(sizeof(text), size);
    EXPECT_STREQ(text, buffer);
    // The same value through the W call: UTF-16 bytes.
    WCHAR wide[64] = {};
    size = sizeof(wide);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, WSTR("name"), nullptr, &type, reinterpret_cast<BYTE*>(wide), &size));
    // The 17 characters, NUL included, become 34 bytes of UTF-16. Sizes are in bytes in the W call
    // too, not in characters.
    EXPECT_EQ(sizeof(text) * 2, size);
    // "Corvane " fills indexes 0 to 7, so index 8 is the T of the second word.
    EXPECT_EQ(WCHAR('T'), wide[8]);

    // The zero bytes inside the data would cut it short if binary values were handled as strings
    // or converted between the A and W calls.
    const BYTE blob[5] = {1, 0, 2, 0, 3};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, WSTR("WndPos"), 0, REG_BINARY, blob, sizeof(blob)));
    BYTE read[8] = {};
    size = sizeof(read);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, WSTR("WNDPOS"), nullptr, &type, read, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    // The buffer had room for 8 bytes, but the size comes back as the 5 that were stored.
    ASSERT_EQ(5u, size);
    EXPECT_EQ(0, std::memcmp(blob, read, 5));

    const char multi[] = "a\0bc\0";   // two strings and the closing NUL
    // The 6 bytes are a, NUL, b, c, NUL and the literal's own NUL, which closes the list. Read
    // through the W call they are 12 bytes, so the conversion must run past the inner NULs.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), 6));
    size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, WSTR("List"), nullptr, &type, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
    EXPECT_EQ(12u, size);

    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "NAME"));
    size = sizeof(buffer);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size));
}

TEST_F(Registry, DeletingAKeyWithSubkeysIsRefused)
{
    HKEY device = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(key, "Device\\Filter", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &device, nullptr));
    RegCloseKey(device);
    // The order is the test: Device is refused while Filter exists, and can go once Filter has
    // been deleted. The last call shows that the lower-case spelling removed the same key.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(key, "Device"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "Device\\Filter"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "device"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(key, "Device"));
}

TEST_F(Registry, ReadOnlyHandleRefusesWritesAndClosedHandleFails)
{
    HKEY readOnly = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\TessarilPlatformTest\\Settings", 0, KEY_READ, &readOnly));
    DWORD one = 1;
    // The rights come from how this handle was opened, not from the key: the fixture's own handle
    // to the same key may write.
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegSetValueExA(readOnly, "Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(readOnly));
    // The first close ended the handle's life, so a second one is reported as an error instead of
    // passing unnoticed.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(readOnly));
}
