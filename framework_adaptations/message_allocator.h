// Optional allocator behind the allocation operators of the framework's
// messages. Without one installed, messages live on the general heap.
#pragma once

#include <cstddef>

namespace tessaril {

class MessageAllocator
{
public:
    virtual ~MessageAllocator() = default;
    virtual void* allocate (std::size_t size) = 0;
    virtual void free (void* pointer) = 0;
};

// Installs `allocator` (owned from now on; the message manager deletes it when
// it is destroyed); returns the one installed before, now owned by the caller.
// Install only while no message allocated by another allocator is alive.
MessageAllocator* setMessageAllocator (MessageAllocator* allocator) noexcept;
MessageAllocator* getMessageAllocator() noexcept;

void* allocateMessage (std::size_t size);
void freeMessage (void* pointer) noexcept;

} // namespace tessaril
