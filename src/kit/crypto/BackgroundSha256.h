#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

namespace kestrovalen {

class Sha256;

// SHA-256 of data that arrives in pieces, hashed on a thread of its own while
// the caller goes on with its other work: an archive import hashes each file
// twice besides opening and sealing it, and one core doing all of that leaves
// the others idle. The caller leaves a piece unchanged and alive until the
// next call; small pieces are hashed at once, as handing them over costs more.
// One digest after another, from one thread at a time.
class BackgroundSha256 {
public:
    BackgroundSha256();
    // Waits for the piece in hand.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // Drops what was hashed so far and starts a new digest.
    void restart();
    // Waits for the piece before, then hands this one over.
    void update(QByteArrayView piece);
    // As update(), with otherPiece hashed into other together with piece
    // (see Sha256::updateBoth): both pieces and other then stay as they are
    // until the next call, and other is read only after one.
    void updateWith(QByteArrayView piece, Sha256& other, QByteArrayView otherPiece);
    // Returns once the piece in hand is hashed, so that its buffer may change.
    void wait();
    // The 32-byte digest of everything since restart(); rethrows a failure
    // of any piece. Call restart() before the next digest.
    [[nodiscard]] QByteArray finish();

private:
    struct Worker;
    std::unique_ptr<Worker> m_worker;
};

} // namespace kestrovalen
