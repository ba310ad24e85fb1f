#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// The name this computer goes by in the archive's device list: the pretty
// host name the user set, else the host name, else "Computer".
[[nodiscard]] QString deviceName();

// The same from given sources; `pretty` and `hostName` may be empty.
[[nodiscard]] QString deviceName(const std::optional<QString>& pretty, const QString& hostName);

// PRETTY_HOSTNAME from the text of a machine-info file (shell-style
// KEY=VALUE lines); none when it is absent or blank.
[[nodiscard]] std::optional<QString> prettyHostname(QByteArrayView machineInfo);

} // namespace kestrovalen
