// Conformance of CreateFile and the data rights of file handles on a device
// path: builds against the stand-in and against Windows. Windows and Wine
// open the null device "\\.\NUL"; on the host the test gives the simulated
// machine a device of that name that behaves alike (reads find nothing,
// writes take everything).
#include "platform/winapi.h"

#ifndef _WIN32
#include "sim/machine.h"
#include "sim/objects.h"
#endif

#include <gtest/gtest.h>

namespace {

// With the escapes resolved this is \\.\NUL. The simulated opener compares the whole path with it,
// so another spelling of the device would not match.
const char* const kNul = "\\\\.\\NUL";
const char* const kMissing = "\\\\?\\usb#vid_4446&pid_0001#nosuch#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

class Files : public ::testing::Test {
protected:
    // On Windows the body is empty and the system's own null device answers. Elsewhere the machine
    // is reset before the device is registered, so each test starts with this one opener added to
    // a fresh machine.
    void SetUp() override
    {
#ifndef _WIN32
        sim::reset();
        // Success with a count of 0 is how a read reports end of file, and a write reports its
        // full size as taken. Neither touches the buffer, and neither checks rights, so a refusal
        // for missing rights has to come from the layer that calls these.
        struct NullDevice : sim::FileObject {
            BOOL readFile(void*, DWORD, DWORD* read, OVERLAPPED*) override
            {
                *read = 0;
                return TRUE;
            }
            BOOL writeFile(const void*, DWORD size, DWORD* written, OVERLAPPED*) override
            {
                *written = size;
                return TRUE;
            }
        };
        // Returning null means this opener does not serve the path, which is what happens for
        // kMissing and the empty path. The access and disposition arguments are ignored, so the
        // results tested for them do not come from here.
        sim::addFileOpener([](const std::string& path, DWORD, DWORD&) -> std::shared_ptr<sim::FileObject> {
            if (path != kNul)
                return nullptr;
            return std::make_shared<NullDevice>();
        });
#endif
    }
#ifndef _WIN32
    void TearDown() override
    {
        // Every test must close what it opens, duplicates included. The count is taken before the
        // reset, so it shows what the test body left behind.
        EXPECT_EQ(0u, sim::openHandleCount("file"));
        sim::reset();
    }
#endif

    // The handle, or INVALID_HANDLE_VALUE; the last error in *error.
    static HANDLE open(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD* error)
    {
        // A nonzero marker makes a last error of 0 meaningful: it can then only come from
        // CreateFileA clearing it, not from a value left unchanged. The error is read straight
        // after the call, before anything else can overwrite it.
        SetLastError(0xDEAD);
        HANDLE h = CreateFileA(path, access, share, nullptr, disposition, 0, nullptr);
        *error = GetLastError();
        return h;
    }
};

} // namespace

TEST_F(Files, ADispositionOutsideItsRangeIsRefusedBeforeThePathIsLookedAt)
{
    // The missing path is what shows the order of the checks: if the path were looked up first, it
    // would give ERROR_FILE_NOT_FOUND instead. Valid dispositions run from 1 to 5, so 0 and 6 sit
    // just outside either end.
    for (const char* path : {kNul, kMissing})
        for (DWORD disposition : {0u, 6u, 0xFFFFFFFFu}) {
            DWORD error = 0;
            EXPECT_EQ(INVALID_HANDLE_VALUE, open(path, GENERIC_WRITE, FILE_SHARE_WRITE, disposition, &error))
                << path << " " << disposition;
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error) << path << " " << disposition;
        }
}

TEST_F(Files, MissingAndEmptyPaths)
{
    DWORD error = 0;
    EXPECT_EQ(INVALID_HANDLE_VALUE, open(kMissing, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING, &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
    // An empty path has its own error, distinct from that of a well-formed path with nothing
    // behind it.
    EXPECT_EQ(INVALID_HANDLE_VALUE, open("", GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING, &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), error);
}

TEST_F(Files, AnExistingDeviceOpensWithEveryDispositionAndOpenAlwaysSaysItExisted)
{
    for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
        DWORD error = 0;
        HANDLE h = open(kNul, GENERIC_WRITE, FILE_SHARE_WRITE, disposition, &error);
        ASSERT_NE(INVALID_HANDLE_VALUE, h) << disposition;
        // Only these two dispositions have their last error checked; for the others the test
        // requires just that the open succeeds, even for CREATE_NEW, which would fail on an
        // existing ordinary file.
        if (disposition == OPEN_EXISTING) {
            EXPECT_EQ(0u, error);
        } else if (disposition == OPEN_ALWAYS) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), error);
        }
        CloseHandle(h);
    }
}

TEST_F(Files, ReadsAndWritesNeedTheRightsTheHandleWasOpenedWith)
{
    // Access 0 still opens the device but grants no data rights, so both transfers are refused.
    // The specific rights 0x1 and 0x2 must behave like the generic ones.
    const struct {
        DWORD access;
        bool read, write;
    } cases[] = {
        {0, false, false},
        {GENERIC_READ, true, false},
        {GENERIC_WRITE, false, true},
        {0x1 /* FILE_READ_DATA */, true, false},
        {0x2 /* FILE_WRITE_DATA */, false, true},
        {GENERIC_READ | GENERIC_WRITE, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access);
        DWORD error = 0;
        HANDLE h = open(kNul, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, &error);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        char buffer[4] = {};
        DWORD done = 0;
        // Cleared before each transfer, because a successful call need not reset the last error
        // and the 0 expected on success would otherwise depend on earlier calls.
        SetLastError(0);
        EXPECT_EQ(c.read, ReadFile(h, buffer, sizeof buffer, &done, nullptr) != FALSE);
        EXPECT_EQ(c.read ? 0u : static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        SetLastError(0);
        EXPECT_EQ(c.write, WriteFile(h, buffer, sizeof buffer, &done, nullptr) != FALSE);
        EXPECT_EQ(c.write ? 0u : static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        // A duplicate keeps the rights.
        HANDLE copy = nullptr;
        // With DUPLICATE_SAME_ACCESS the access argument of 0 is ignored, so the copy takes the
        // rights of h. Without the flag, the 0 would ask for a handle with no rights.
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        EXPECT_EQ(c.write, WriteFile(copy, buffer, sizeof buffer, &done, nullptr) != FALSE);
        // The copy is a handle of its own and needs its own close; closing h alone would leave one
        // open for TearDown to count.
        CloseHandle(copy);
        CloseHandle(h);
    }
}
