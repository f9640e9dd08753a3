// Calls into the driver's method table, counted; in the 32-bit Windows build
// each call also compares the stack pointer before and after it. A method
// of the wrong calling convention (the caller pushes for thiscall, a cdecl
// method leaves its arguments, a stdcall one takes this from the stack)
// shows at once as a moved stack pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace asio_host {

struct CallCounters {
    std::atomic<uint64_t> checked{0};
    std::atomic<uint64_t> mismatches{0};
};
extern CallCounters callCounters;

inline void noteStack(const char* method, uintptr_t before, uintptr_t after)
{
    callCounters.checked.fetch_add(1);
    if (before != after) {
        callCounters.mismatches.fetch_add(1);
        std::printf("stack.mismatch: %s %ld\n", method, static_cast<long>(after) - static_cast<long>(before));
    }
}

} // namespace asio_host

#if defined(_WIN32) && defined(__i386__)
#  define ASIO_HOST_STACK_CHECK 1
#  define ASIO_HOST_READ_SP(var) asm volatile("movl %%esp, %0" : "=r"(var)::"memory")
// The call in its own frame, so nothing else moves the stack between the
// two readings.
#  define ASIO_CALL(method, expr)                                                     \
      ([&]() __attribute__((noinline)) {                                              \
          uintptr_t before_, after_;                                                  \
          ASIO_HOST_READ_SP(before_);                                                 \
          auto result_ = (expr);                                                      \
          ASIO_HOST_READ_SP(after_);                                                  \
          ::asio_host::noteStack(method, before_, after_);                            \
          return result_;                                                             \
      }())
#  define ASIO_CALL_VOID(method, expr)                                                \
      ([&]() __attribute__((noinline)) {                                              \
          uintptr_t before_, after_;                                                  \
          ASIO_HOST_READ_SP(before_);                                                 \
          (expr);                                                                     \
          ASIO_HOST_READ_SP(after_);                                                  \
          ::asio_host::noteStack(method, before_, after_);                            \
      }())
#else
#  define ASIO_HOST_STACK_CHECK 0
#  define ASIO_CALL(method, expr) (expr)
#  define ASIO_CALL_VOID(method, expr) ((void)(expr))
#endif
