// Kernel objects of the simulated machine, for the stand-in's own units and
// the simulated devices: every HANDLE of the stand-in (event, thread, mutex,
// file, device) refers to a KernelObject in one handle table.
#pragma once

#include "platform/winapi.h"

#include <functional>
#include <memory>
#include <string>

namespace sim {

struct KernelObject : std::enable_shared_from_this<KernelObject> {
    virtual ~KernelObject() = default;
    virtual const char* kind() const = 0;   // "event", "thread", "file", ...
};

// A file or device opened with CreateFileA/W. Simulated devices derive from
// it and answer the I/O calls; the defaults fail with ERROR_INVALID_FUNCTION.
// An overlapped request that completes sets ov->hEvent (SetEvent) and fills
// ov->Internal / ov->InternalHigh as Windows does; a pending one returns
// FALSE with ERROR_IO_PENDING and completes later from the device's thread.
struct FileObject : KernelObject {
    const char* kind() const override { return "file"; }
    virtual BOOL deviceIoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                 DWORD* returned, OVERLAPPED* ov);
    virtual BOOL readFile(void* buffer, DWORD size, DWORD* read, OVERLAPPED* ov);
    virtual BOOL writeFile(const void* buffer, DWORD size, DWORD* written, OVERLAPPED* ov);
    virtual BOOL cancelIo() { return TRUE; }   // CancelIo: complete pending requests as cancelled
    virtual void closed() {}   // the last handle to it was closed
};

// For devices: completes an overlapped request as Windows does: Internal :=
// status (an NTSTATUS: 0 success, 0xC0000120 cancelled ...), InternalHigh :=
// bytes, then sets ov->hEvent if there is one.
void completeOverlapped(OVERLAPPED* ov, DWORD status, ULONG_PTR bytes);
// The Win32 error that GetOverlappedResult reports for an NTSTATUS.
DWORD win32ErrorOfStatus(DWORD status);
constexpr DWORD kStatusCancelled = 0xC0000120;       // -> ERROR_OPERATION_ABORTED
constexpr DWORD kStatusBufferOverflow = 0x80000005;  // -> ERROR_MORE_DATA
constexpr DWORD kStatusBufferTooSmall = 0xC0000023;  // -> ERROR_INSUFFICIENT_BUFFER
constexpr DWORD kStatusNotSupported = 0xC00000BB;    // -> ERROR_NOT_SUPPORTED
constexpr DWORD kStatusInvalidDeviceRequest = 0xC0000010;   // -> ERROR_INVALID_FUNCTION
constexpr DWORD kStatusInvalidParameter = 0xC000000D;       // -> ERROR_INVALID_PARAMETER
constexpr DWORD kStatusDeviceNotConnected = 0xC000009D;     // -> ERROR_DEVICE_NOT_CONNECTED

// Handle table. addHandle gives a new handle to the object (each
// DuplicateHandle/CreateFile gives another); CloseHandle drops it.
HANDLE addHandle(std::shared_ptr<KernelObject> object);
// A file handle with the access it was opened with (GENERIC_* or the
// specific FILE_READ_DATA / FILE_WRITE_DATA rights). ReadFile needs read
// access, WriteFile write access, and DeviceIoControl the access that its
// control code names in bits 14-15; a handle given by the plain addHandle
// carries every right.
HANDLE addHandle(std::shared_ptr<KernelObject> object, DWORD fileAccess);
std::shared_ptr<KernelObject> objectOf(HANDLE handle);
template <typename T> std::shared_ptr<T> objectAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(objectOf(handle));
}
size_t openHandleCount();   // for leak checks in tests
size_t openHandleCount(const char* kind);   // only objects of one kind ("event", "file" ...)
// CloseHandle calls on a handle that is not open (closed twice, or never a
// handle) since reset.
size_t invalidCloseCount();

// CreateFileA/W ask each opener in turn (newest first) for the path (UTF-8);
// an opener that does not know the path returns nullptr and leaves `error`
// alone; one that refuses it returns nullptr and sets `error`. With no
// taker CreateFile fails with ERROR_FILE_NOT_FOUND.
using FileOpener = std::function<std::shared_ptr<FileObject>(const std::string& path, DWORD access,
                                                             DWORD& error)>;
void addFileOpener(FileOpener opener);

// UTF-16 <-> UTF-8 helpers for the stand-in and the tests.
std::string toUtf8(const WCHAR* text);
std::u16string toUtf16(const std::string& text);

} // namespace sim
