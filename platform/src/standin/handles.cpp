// Handle table, CloseHandle/DuplicateHandle, CreateFile and device I/O.
#include "internal.h"
#include "sim/hooks.h"
#include "sim/machine.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace sim {
namespace {

struct Table {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<KernelObject>> handles;
    std::map<uintptr_t, DWORD> fileRights;   // FILE_READ_DATA | FILE_WRITE_DATA of file handles
    uintptr_t next = 0x1000;
    std::vector<FileOpener> openers;
    size_t invalidCloses = 0;
};

Table& table()
{
    static Table t;
    return t;
}

const uintptr_t kCurrentThread = static_cast<uintptr_t>(-2);
const uintptr_t kCurrentProcess = static_cast<uintptr_t>(-1);

// As on Windows, the two low bits of a handle are tag bits that name the same
// object (an OVERLAPPED's hEvent with bit 0 set, for example).
uintptr_t slotOf(HANDLE handle)
{
    auto value = reinterpret_cast<uintptr_t>(handle);
    return value == kCurrentThread || value == kCurrentProcess ? value : value & ~uintptr_t(3);
}

const bool registered = addResetHook([] {
    std::map<uintptr_t, std::shared_ptr<KernelObject>> dropped;
    std::vector<FileOpener> openers;
    {
        std::lock_guard<std::mutex> g(table().lock);
        dropped.swap(table().handles);
        table().fileRights.clear();
        openers.swap(table().openers);
        table().invalidCloses = 0;
    }
    // Objects are released outside the lock (a device may take its own).
});

} // namespace

HANDLE addHandle(std::shared_ptr<KernelObject> object)
{
    std::lock_guard<std::mutex> g(table().lock);
    uintptr_t value = table().next;
    table().next += 4;
    table().handles[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

namespace {

constexpr DWORD kReadData = 0x1;    // FILE_READ_DATA
constexpr DWORD kWriteData = 0x2;   // FILE_WRITE_DATA

// The data rights an access mask grants: the generic rights map onto the
// specific ones as they do for files and devices.
DWORD dataRights(DWORD access)
{
    DWORD rights = access & (kReadData | kWriteData);
    if (access & (GENERIC_READ | GENERIC_ALL)) rights |= kReadData;
    if (access & (GENERIC_WRITE | GENERIC_ALL)) rights |= kWriteData;
    return rights;
}

// The data rights of a handle (every right where none was recorded).
DWORD rightsOf(HANDLE handle)
{
    std::lock_guard<std::mutex> g(table().lock);
    auto it = table().fileRights.find(slotOf(handle));
    return it == table().fileRights.end() ? (kReadData | kWriteData) : it->second;
}

} // namespace

HANDLE addHandle(std::shared_ptr<KernelObject> object, DWORD fileAccess)
{
    HANDLE handle = addHandle(std::move(object));
    std::lock_guard<std::mutex> g(table().lock);
    table().fileRights[slotOf(handle)] = dataRights(fileAccess);
    return handle;
}

std::shared_ptr<KernelObject> objectOf(HANDLE handle)
{
    auto value = slotOf(handle);
    if (value == kCurrentThread)
        return detail::currentThreadObject();
    // As on Windows, the low two bits of a handle are tag bits the kernel
    // ignores (an OVERLAPPED's hEvent with bit 0 set still names the event).
    value &= ~uintptr_t(3);
    std::lock_guard<std::mutex> g(table().lock);
    auto it = table().handles.find(value);
    return it == table().handles.end() ? nullptr : it->second;
}

size_t openHandleCount()
{
    std::lock_guard<std::mutex> g(table().lock);
    return table().handles.size();
}

size_t invalidCloseCount()
{
    std::lock_guard<std::mutex> g(table().lock);
    return table().invalidCloses;
}

size_t openHandleCount(const char* kind)
{
    std::lock_guard<std::mutex> g(table().lock);
    size_t n = 0;
    for (auto& h : table().handles)
        if (std::strcmp(h.second->kind(), kind) == 0)
            ++n;
    return n;
}

void addFileOpener(FileOpener opener)
{
    std::lock_guard<std::mutex> g(table().lock);
    table().openers.push_back(std::move(opener));
}

BOOL FileObject::deviceIoControl(DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL FileObject::readFile(void*, DWORD, DWORD*, OVERLAPPED*)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

BOOL FileObject::writeFile(const void*, DWORD, DWORD*, OVERLAPPED*)
{
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

void completeOverlapped(OVERLAPPED* ov, DWORD status, ULONG_PTR bytes)
{
    if (ov == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(detail::waitLock());
        ov->InternalHigh = bytes;
        ov->Internal = status;
    }
    detail::waitChanged().notify_all();
    if (ov->hEvent != nullptr)
        SetEvent(ov->hEvent);
}

DWORD win32ErrorOfStatus(DWORD status)
{
    switch (status) {
    case 0: return ERROR_SUCCESS;
    case STATUS_PENDING: return ERROR_IO_PENDING;
    case kStatusCancelled: return ERROR_OPERATION_ABORTED;
    case kStatusBufferOverflow: return ERROR_MORE_DATA;
    case kStatusBufferTooSmall: return ERROR_INSUFFICIENT_BUFFER;
    case kStatusNotSupported: return ERROR_NOT_SUPPORTED;
    case kStatusInvalidDeviceRequest: return ERROR_INVALID_FUNCTION;
    case kStatusInvalidParameter: return ERROR_INVALID_PARAMETER;
    case kStatusDeviceNotConnected: return ERROR_DEVICE_NOT_CONNECTED;
    default: return ERROR_GEN_FAILURE;
    }
}

} // namespace sim

using namespace sim;

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (hObject == GetCurrentProcess() || hObject == GetCurrentThread())
        return TRUE;   // pseudo handles
    std::shared_ptr<KernelObject> object;
    bool last = true;
    {
        std::lock_guard<std::mutex> g(table().lock);
        auto it = table().handles.find(slotOf(hObject));
        if (it == table().handles.end()) {
            ++table().invalidCloses;   // closed twice, or never a handle
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        table().handles.erase(it);
        table().fileRights.erase(slotOf(hObject));
        for (auto& h : table().handles)
            if (h.second == object)
                last = false;
    }
    if (last)
        if (auto file = std::dynamic_pointer_cast<FileObject>(object))
            file->closed();
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE, HANDLE hSourceHandle, HANDLE, LPHANDLE lpTargetHandle, DWORD, BOOL,
                            DWORD dwOptions)
{
    auto object = objectOf(hSourceHandle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool file = false;
    DWORD rights = 0;
    {
        std::lock_guard<std::mutex> g(table().lock);
        auto it = table().fileRights.find(slotOf(hSourceHandle));
        if (it != table().fileRights.end()) {
            file = true;
            rights = it->second;
        }
    }
    *lpTargetHandle = file ? addHandle(object, rights) : addHandle(object);
    if (dwOptions & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(hSourceHandle);
    return TRUE;
}

namespace {

std::string hex(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// CreateFile's checks and the open itself. The call log shows the path and
// every argument that decides the open.
HANDLE openFile(const std::string& path, const char* function, DWORD access, DWORD share, DWORD disposition,
                DWORD flags)
{
    recordCall(function, path + " access=" + hex(access) + " share=" + std::to_string(share)
                             + " disposition=" + std::to_string(disposition) + " flags=" + hex(flags));
    uint32_t injected = 0;
    if (takeFailure(function, &injected)) {
        SetLastError(injected);
        return INVALID_HANDLE_VALUE;
    }
    // A disposition other than CREATE_NEW .. TRUNCATE_EXISTING is refused
    // before the path is looked at; an empty path names no file.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<FileOpener> openers;
    {
        std::lock_guard<std::mutex> g(table().lock);
        openers = table().openers;
    }
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (auto it = openers.rbegin(); it != openers.rend(); ++it) {
        DWORD openerError = ERROR_SUCCESS;
        if (auto file = (*it)(path, access, openerError)) {
            // Every simulated file is a device that exists: OPEN_ALWAYS says
            // so in the last error; the other dispositions open it as it is.
            SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            return addHandle(std::move(file), access);
        }
        if (openerError != ERROR_SUCCESS) {
            error = openerError;
            break;
        }
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

std::shared_ptr<FileObject> fileOf(HANDLE h)
{
    auto file = objectAs<FileObject>(h);
    if (file == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

void startRequest(OVERLAPPED* ov)
{
    if (ov == nullptr)
        return;
    std::lock_guard<std::mutex> g(detail::waitLock());
    ov->Internal = STATUS_PENDING;
    ov->InternalHigh = 0;
}

// The common path of the I/O calls: an injected failure, the OVERLAPPED made
// pending, the file behind the handle and its rights, then the file's own
// operation with a place for the byte count even where the caller passes none.
template <typename Operation>
BOOL fileRequest(const char* function, HANDLE h, DWORD rightsNeeded, LPOVERLAPPED overlapped, LPDWORD bytes,
                 Operation operation)
{
    uint32_t injected = 0;
    if (takeFailure(function, &injected)) {
        SetLastError(injected);
        return FALSE;
    }
    // As kernel32 does, the OVERLAPPED reads as pending before the request
    // goes out; a request refused at once leaves it so.
    startRequest(overlapped);
    auto file = fileOf(h);
    if (file == nullptr)
        return FALSE;
    if ((rightsOf(h) & rightsNeeded) != rightsNeeded) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD scratch = 0;
    return operation(*file, bytes != nullptr ? bytes : &scratch);
}

} // namespace

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    if (lpFileName == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return openFile(detail::ansiToUtf8(lpFileName), "CreateFileA", dwDesiredAccess, dwShareMode,
                    dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    if (lpFileName == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return openFile(toUtf8(lpFileName), "CreateFileW", dwDesiredAccess, dwShareMode, dwCreationDisposition,
                    dwFlagsAndAttributes);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped)
{
    // A control code names the access it needs in bits 14-15 (FILE_READ_ACCESS
    // 1, FILE_WRITE_ACCESS 2), which the handle must have been opened with.
    // Under Wine no device at hand answers control codes, so this is the
    // documented rule, not an observed one.
    DWORD needed = (dwIoControlCode >> 14) & (kReadData | kWriteData);
    return fileRequest("DeviceIoControl", hDevice, needed, lpOverlapped, lpBytesReturned,
                       [&](FileObject& file, LPDWORD returned) {
                           return file.deviceIoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                                       nOutBufferSize, returned, lpOverlapped);
                       });
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    return fileRequest("ReadFile", hFile, kReadData, lpOverlapped, lpNumberOfBytesRead, [&](FileObject& file, LPDWORD read) {
        return file.readFile(lpBuffer, nNumberOfBytesToRead, read, lpOverlapped);
    });
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    return fileRequest("WriteFile", hFile, kWriteData, lpOverlapped, lpNumberOfBytesWritten,
                       [&](FileObject& file, LPDWORD written) {
                           return file.writeFile(lpBuffer, nNumberOfBytesToWrite, written, lpOverlapped);
                       });
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait)
{
    if (lpOverlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD status;
    {
        std::lock_guard<std::mutex> g(detail::waitLock());
        status = static_cast<DWORD>(lpOverlapped->Internal);
    }
    if (status == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // As Windows: wait on the request's event (consuming an auto-reset
        // one), or for the request itself when it has none.
        if (lpOverlapped->hEvent != nullptr) {
            if (WaitForSingleObject(lpOverlapped->hEvent, INFINITE) == WAIT_FAILED)
                return FALSE;
        }
        std::unique_lock<std::mutex> lk(detail::waitLock());
        detail::waitChanged().wait(lk, [&] { return static_cast<DWORD>(lpOverlapped->Internal) != STATUS_PENDING; });
        status = static_cast<DWORD>(lpOverlapped->Internal);
    }
    DWORD bytes;
    {
        std::lock_guard<std::mutex> g(detail::waitLock());
        bytes = static_cast<DWORD>(lpOverlapped->InternalHigh);
    }
    if (lpNumberOfBytesTransferred != nullptr)
        *lpNumberOfBytesTransferred = bytes;
    if (status != 0) {
        SetLastError(win32ErrorOfStatus(status));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile)
{
    auto file = fileOf(hFile);
    if (file == nullptr)
        return FALSE;
    return file->cancelIo();
}
