// Words that one thread writes and others read without a lock (window
// handles, counts, times, states): single aligned words, loaded and stored
// whole, with the ordering the reading thread needs to see what was written
// before them.
#pragma once

namespace lumbrel {

template <typename T> inline T LoadShared(const volatile T& word)
{
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

template <typename T, typename V> inline void StoreShared(volatile T& word, V value)
{
    __atomic_store_n(&word, static_cast<T>(value), __ATOMIC_RELEASE);
}

} // namespace lumbrel
