#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <optional>

namespace kestrovalen {

// The release feed: one JSON object naming the newest release, signed by the
// maker's Ed25519 key.
namespace ReleaseFeed {

struct Release {
    QString version;
    QUrl url;
    QString sha256;
    qint64 size = 0;
    QByteArray signature; // 64 bytes; empty when the feed carries none
    friend bool operator==(const Release&, const Release&) = default;
};

// "version", "url" (absolute), "sha256" and "size" are required with their
// types; "signature" (Base64) is optional here and checked before installing.
[[nodiscard]] std::optional<Release> decode(QByteArrayView body);

// The text the signature covers.
[[nodiscard]] QByteArray signedText(QStringView platform, const Release& release);
// False for a missing or malformed key or signature.
[[nodiscard]] bool verify(const Release& release, QByteArrayView publicKey);

// A blocking GET, made from a worker thread; nothing on a transport failure.
struct Answer {
    long status = 0;
    QByteArray body;
};
[[nodiscard]] std::optional<Answer> fetch(const QUrl& url, std::chrono::milliseconds timeout);

// Streams a GET's body into the open file; refuses a body longer than
// `limit`, ends when `deadline` has passed and as soon as `cancelled` is
// set. Gives an error text (German) or nothing on success.
[[nodiscard]] std::optional<QString> download(const QUrl& url, int fd, qint64 limit,
    std::chrono::milliseconds deadline, const std::atomic<bool>& cancelled);

} // namespace ReleaseFeed

} // namespace kestrovalen
