#pragma once

#include "kit/network/RemoteItem.h"

#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// One page of changes since a revision.
struct ChangeSet {
    std::vector<RemoteItem> items;
    qint64 latest = 0;
    bool hasMore = false;
    // The server's clock when it answered, in milliseconds since 1970;
    // absent from a server that does not tell it.
    std::optional<qint64> serverTime;

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static ChangeSet fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const ChangeSet&, const ChangeSet&) = default;
};

} // namespace kestrovalen
