#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

namespace kestrovalen {

// SHA-256, at once or incrementally for streamed data.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(QByteArrayView data);
    // Updates two digests with their own data at once, on this thread: where
    // the processor hashes in hardware that costs about two thirds of the
    // time of one after the other.
    static void updateBoth(Sha256& first, QByteArrayView firstData, Sha256& second, QByteArrayView secondData);
    // The 32-byte digest; the object is spent afterwards.
    [[nodiscard]] QByteArray finish();

    [[nodiscard]] static QByteArray hash(QByteArrayView data);
    // Lower-case hexadecimal text, 64 characters.
    [[nodiscard]] static QString hex(QByteArrayView data);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

} // namespace kestrovalen
