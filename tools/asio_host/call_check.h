// Calls into the driver's method table. In the 32-bit Windows build each
// call compares the stack pointer before and after it: the host calls
// thiscall (this in ECX, the method removes its arguments), so a method of
// another convention (cdecl leaves its arguments, stdcall also removes a
// this it took from the stack) shows at once as a moved stack pointer. The
// check reports it and puts the stack pointer back where this frame expects
// it, so the host lives to report the rest.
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
#  define ASIO_HOST_RESTORE_SP(before, after)                                        \
      do {                                                                            \
          if ((after) != (before))                                                    \
              asm volatile("movl %0, %%esp" ::"r"(before) : "memory");                \
      } while (0)
// The call in its own frame, so nothing else moves the stack between the
// two readings.
#  define ASIO_CALL(method, expr)                                                     \
      ([&]() __attribute__((noinline)) {                                              \
          uintptr_t before_, after_;                                                  \
          ASIO_HOST_READ_SP(before_);                                                 \
          auto result_ = (expr);                                                      \
          ASIO_HOST_READ_SP(after_);                                                  \
          ASIO_HOST_RESTORE_SP(before_, after_);                                      \
          ::asio_host::noteStack(method, before_, after_);                            \
          return result_;                                                             \
      }())
#  define ASIO_CALL_VOID(method, expr)                                                \
      ([&]() __attribute__((noinline)) {                                              \
          uintptr_t before_, after_;                                                  \
          ASIO_HOST_READ_SP(before_);                                                 \
          (expr);                                                                     \
          ASIO_HOST_READ_SP(after_);                                                  \
          ASIO_HOST_RESTORE_SP(before_, after_);                                      \
          ::asio_host::noteStack(method, before_, after_);                            \
      }())
#else
#  define ASIO_HOST_STACK_CHECK 0
#  define ASIO_CALL(method, expr) (expr)
#  define ASIO_CALL_VOID(method, expr) ((void)(expr))
#endif
