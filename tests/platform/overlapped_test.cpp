// Conformance of overlapped requests: a request that goes pending, ends
// later and signals its OVERLAPPED's event (also when the event handle has
// its low bit set); GetOverlappedResult while pending and after; CancelIo;
// closing the handle; a request that fails at once. Builds against the
// stand-in, where a simulated kernel-streaming capture pin holds the
// request, and against Windows, where a named pipe's listen does.
#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#ifndef _WIN32
#  include "sim/clock.h"
#  include "sim/ks_devices.h"
#  include "sim/machine.h"
#endif

namespace {

#ifdef _WIN32

// A named pipe server; its listen is a request that ends when a client
// connects.
class PendingSource {
public:
    PendingSource()
    {
        // The static counter and the process id make each name unique, so several sources in one
        // run, or two runs side by side, never meet on one pipe.
        static int serial = 0;
        name_ = "\\\\.\\pipe\\tessaril_overlapped_" + std::to_string(GetCurrentProcessId()) + "_"
                + std::to_string(++serial);
        // FILE_FLAG_OVERLAPPED is what lets the later listen return as pending; without it
        // ConnectNamedPipe would block the test thread until a client came. One instance is
        // enough, since each source has its own name.
        handle_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 4096, 4096, 0, nullptr);
    }
    ~PendingSource()
    {
        if (client_ != INVALID_HANDLE_VALUE)
            CloseHandle(client_);
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    HANDLE handle() const { return handle_; }
    // For a test that has closed the handle itself: it stops the destructor from closing the same
    // handle value a second time.
    void forget() { handle_ = INVALID_HANDLE_VALUE; }
    // On an overlapped pipe this returns FALSE with ERROR_IO_PENDING while no client is connected,
    // which is the state the tests start from.
    BOOL start(OVERLAPPED* ov) { return ConnectNamedPipe(handle_, ov); }
    void complete()
    {
        // Opening the client end is what ends the listen. The handle is kept in a member so that
        // the connection lasts until the destructor.
        client_ = CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // A control code the pipe does not know.
    BOOL failAtOnce(OVERLAPPED* ov)
    {
        DWORD returned = 0;
        return DeviceIoControl(handle_, 0x8000E000u, nullptr, 0, nullptr, 0, &returned, ov);
    }

private:
    std::string name_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE client_ = INVALID_HANDLE_VALUE;
};

#else

// A simulated capture pin in PAUSE holds a read request until it runs.
class PendingSource {
public:
    PendingSource()
    {
        sim::reset();
        DWORD dev = sim::addKsCatalogueDevice("tessaril");
        filter_ = CreateFileA(sim::ksFilterPath(dev, 0).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        // KsCreatePin gets only a pointer to the connect part and expects the data format directly
        // behind it, so the three structures must lie in one block in this order.
        struct {
            KSPIN_CONNECT connect;
            KSDATAFORMAT format;
            WAVEFORMATEX wave;
        } c{};
        c.connect.Interface.Set = KSINTERFACESETID_Standard;
        c.connect.Medium.Set = KSMEDIUMSETID_Standard;
        c.connect.PinId = 3;
        // The size spans the format header and the wave format that follows it, not the header
        // alone.
        c.format.FormatSize = sizeof c.format + sizeof c.wave;
        c.format.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        c.format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        c.format.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        // Two channels of 16 bits make a 4-byte frame, and 48000 frames of 4 bytes give the 192000
        // bytes per second.
        c.wave = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        KsCreatePin(filter_, &c.connect, FILE_READ_DATA, &handle_);
        // The pin must be paused before a test starts a read: in this state it accepts the request
        // but does not fill it, so the request stays pending until complete() sets RUN.
        setState(KSSTATE_PAUSE);
        buffer_ = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~PendingSource()
    {
        // The pin goes before the filter it was made on, and the machine is reset only after both
        // are closed. The pin is skipped when forget() has cleared it.
        if (handle_ != nullptr)
            CloseHandle(handle_);
        CloseHandle(filter_);
        VirtualFree(buffer_, 0, MEM_RELEASE);
        sim::reset();
    }
    HANDLE handle() const { return handle_; }
    void forget() { handle_ = nullptr; }
    BOOL start(OVERLAPPED* ov) { return stream(IOCTL_KS_READ_STREAM, ov); }
    void complete() { setState(KSSTATE_RUN); }   // 48 frames: 1 ms later
    // A write request sent to a capture pin goes the wrong way, so it is refused at once instead
    // of being queued.
    BOOL failAtOnce(OVERLAPPED* ov) { return stream(IOCTL_KS_WRITE_STREAM, ov); }

private:
    BOOL stream(DWORD code, OVERLAPPED* ov)
    {
        // The header is a member because a pending request still refers to it after this method
        // has returned; a local would be gone by then. It is cleared for each request so that
        // nothing carries over from an earlier one.
        header_ = KSSTREAM_HEADER{};
        header_.Size = sizeof header_;
        // 48 frames of 4 bytes are 192 bytes, well inside the 4096-byte buffer.
        header_.FrameExtent = 48 * 4;
        header_.Data = buffer_;
        DWORD returned = 0;
        return DeviceIoControl(handle_, code, nullptr, 0, &header_, sizeof header_, &returned, ov);
    }
    void setState(KSSTATE state)
    {
        KSPROPERTY p{};
        p.Set = KSPROPSETID_Connection;
        p.Id = KSPROPERTY_CONNECTION_STATE;
        p.Flags = KSPROPERTY_TYPE_SET;
        OVERLAPPED ov{};
        DWORD returned = 0;
        ULONG value = state;
        DeviceIoControl(handle_, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value, &returned, &ov);
    }

    HANDLE filter_ = nullptr;
    HANDLE handle_ = nullptr;
    void* buffer_ = nullptr;
    KSSTREAM_HEADER header_{};
};

#endif

struct Request {
    // Auto-reset and initially unsignalled: one successful wait consumes the signal, which the
    // tests use to check that it was given. Member order matters, since the constructor body reads
    // this handle.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED ov{};
    // The set low bit tells Windows not to queue the completion to a completion port; the event
    // must be signalled all the same. The tests wait on and close the untagged handle in event.
    Request() { ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<UINT_PTR>(event) | 1); }
    ~Request() { CloseHandle(event); }
};

} // namespace

TEST(Overlapped, APendingRequestSignalsItsEventWhenItEnds)
{
    PendingSource source;
    Request r;
    SetLastError(0);
    ASSERT_FALSE(source.start(&r.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    // Internal holds the request's status, and HasOverlappedIoCompleted only compares it with
    // STATUS_PENDING, so these two checks must agree.
    EXPECT_EQ(static_cast<ULONG_PTR>(STATUS_PENDING), r.ov.Internal);
    EXPECT_FALSE(HasOverlappedIoCompleted(&r.ov));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(source.handle(), &r.ov, &bytes, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    // The short wait shows that neither starting the request nor asking for its result signalled
    // the event.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(r.event, 20));

    source.complete();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.event, 10000));
    // The wait above has already consumed the signal, so this answer has to come from the status
    // in the OVERLAPPED, not from the event. Status 0 is success.
    EXPECT_TRUE(GetOverlappedResult(source.handle(), &r.ov, &bytes, FALSE));
    EXPECT_EQ(0u, r.ov.Internal);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(r.event, 0));   // auto-reset: consumed
}

TEST(Overlapped, GetOverlappedResultWaitsForARequestThatEndsLater)
{
    PendingSource source;
    Request r;
    ASSERT_FALSE(source.start(&r.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    // The request is ended from a second thread because this one blocks in GetOverlappedResult.
    // The lambda holds source by reference, so the thread must be joined before source goes out of
    // scope.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        source.complete();
    });
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(source.handle(), &r.ov, &bytes, TRUE));
    later.join();
    EXPECT_TRUE(HasOverlappedIoCompleted(&r.ov));
}

TEST(Overlapped, CancelIoEndsAPendingRequestAsAborted)
{
    PendingSource source;
    Request r;
    ASSERT_FALSE(source.start(&r.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    // CancelIo reaches only requests issued by the calling thread, so it has to run on the thread
    // that called start().
    EXPECT_TRUE(CancelIo(source.handle()));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.event, 10000));
    DWORD bytes = 0;
    SetLastError(0);
    // The event has been consumed, yet asking with wait set must not block: the request is no
    // longer pending, so its stored status is returned at once as ERROR_OPERATION_ABORTED.
    EXPECT_FALSE(GetOverlappedResult(source.handle(), &r.ov, &bytes, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
}

TEST(Overlapped, ClosingTheHandleEndsAPendingRequest)
{
    PendingSource source;
    Request r;
    ASSERT_FALSE(source.start(&r.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_TRUE(CloseHandle(source.handle()));
    // The handle is closed already; without this the destructor would close it again.
    source.forget();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(r.event, 10000));
    EXPECT_TRUE(HasOverlappedIoCompleted(&r.ov));
    // Any status other than 0 will do here; the test fixes that the request ended without success,
    // not with which code.
    EXPECT_NE(0u, r.ov.Internal);   // not a success
}

TEST(Overlapped, ARequestThatFailsAtOnceLeavesItsEventAlone)
{
    PendingSource source;
    Request r;
    SetLastError(0);
    EXPECT_FALSE(source.failAtOnce(&r.ov));
    // The exact code is left open because the pipe and the simulated pin each refuse with their
    // own error. It must only be a real error and not the pending one.
    EXPECT_NE(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_NE(0u, GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(r.event, 20));
    // Nothing wrote the result: the OVERLAPPED still reads as pending.
    EXPECT_EQ(static_cast<ULONG_PTR>(STATUS_PENDING), r.ov.Internal);
}
