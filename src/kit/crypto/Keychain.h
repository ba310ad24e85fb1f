#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// The device's secrets in the Secret Service, one item per secret, keyed by an
// account name ("recovery-key:<id>", "session:<id>" …). Items that an earlier
// release stored under another service name move over when first read.
// Every call is synchronous and may be made from any thread.
namespace Keychain {

inline constexpr char currentService[] = "de.kestrovalen.Kestrovalen";
inline constexpr char earlierService[] = "de.kestrovalen.app";

// The item's data, or nothing when there is none; moves an item found only
// under the earlier service. Throws KeychainError.
[[nodiscard]] std::optional<QByteArray> get(const QString& account);
// Stores or replaces the item in the current service in one step, so a failed
// store leaves the previous secret in place. Throws KeychainError.
void set(QByteArrayView data, const QString& account);
// Deletes the item in the current and in the earlier service; never fails.
void remove(const QString& account);

// The single-service steps of the above.
[[nodiscard]] std::optional<QByteArray> read(const QString& account, const QString& service);
void remove(const QString& account, const QString& service);

} // namespace Keychain

} // namespace kestrovalen
