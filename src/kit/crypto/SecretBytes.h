#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>

namespace kestrovalen {

// Wipes memory in a way the compiler may not elide.
void secureWipe(void* data, size_t size);

// A fixed 32-byte secret (AES-256 key, seed, raw key material) that is wiped
// when it goes away. Copies are explicit values, never shared buffers.
class SymmetricKey {
public:
    static constexpr size_t size = 32;

    SymmetricKey(); // all zero; use random() or fromBytes() for real keys
    ~SymmetricKey();
    SymmetricKey(const SymmetricKey& other);
    SymmetricKey& operator=(const SymmetricKey& other);

    // 32 bytes from the system's secure generator.
    [[nodiscard]] static SymmetricKey random();
    // False unless exactly 32 bytes were given.
    [[nodiscard]] static bool fromBytes(QByteArrayView bytes, SymmetricKey* out);

    const uint8_t* data() const { return m_bytes.data(); }
    uint8_t* data() { return m_bytes.data(); }
    QByteArrayView view() const { return QByteArrayView(m_bytes.data(), qsizetype(size)); }
    QByteArray toByteArray() const { return view().toByteArray(); }

    friend bool operator==(const SymmetricKey& a, const SymmetricKey& b);

private:
    std::array<uint8_t, size> m_bytes {};
};

// Random bytes from the system's secure generator (OpenSSL RAND_bytes).
[[nodiscard]] QByteArray secureRandomBytes(qsizetype count);

} // namespace kestrovalen
