#pragma once

#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <string>

namespace kestrovalen {

// Wipes the buffer the array holds, in place, and empties the array. Never
// wipe through QByteArray::data(): on a shared buffer it first makes a fresh
// copy, wipes that and leaves the bytes that held the secret to be freed as
// they are. A buffer shared with other arrays is wiped for all of them.
void secureWipe(QByteArray& bytes);

// Bytes that are wiped, in the buffer that holds them, when they go away.
// The promise covers that buffer only: copies taken from it and buffers the
// bytes passed through before they got here are not wiped.
class WipedBytes {
public:
    WipedBytes() = default;
    explicit WipedBytes(QByteArray bytes)
        : m_bytes(std::move(bytes))
    {
    }
    ~WipedBytes() { secureWipe(m_bytes); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    const QByteArray& bytes() const { return m_bytes; }
    QByteArrayView view() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Wipes every block it gives back, so that a container or string using it
// leaves no copy behind when it grows, shrinks or goes away. A short string
// kept inside the std::string object itself (up to 15 bytes) is not a block.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* pointer, size_t count) noexcept
    {
        secureWipe(pointer, count * sizeof(T));
        std::allocator<T>().deallocate(pointer, count);
    }

    template <typename U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept
    {
        return true;
    }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

} // namespace kestrovalen
