#pragma once

#include "kit/network/ServerChoice.h"

#include <QByteArray>
#include <QDate>
#include <QString>

#include <optional>

class QPainter;
class QWidget;

namespace kestrovalen {

class Dialogs;
class RecoveryKey;

// The one-page emergency kit: the recovery key and the account's server on
// an A4 page, black on white whatever the appearance.
namespace EmergencyKit {

constexpr int pageWidth = 595;
constexpr int pageHeight = 842;

// Draws the page into (0, 0, 595, 842) of the painter.
void paint(QPainter& painter, const RecoveryKey& key, const std::optional<ServerChoice>& server, const QDate& created);

// The page as a one-page PDF; empty when it cannot be drawn.
[[nodiscard]] QByteArray pdf(const RecoveryKey& key, const std::optional<ServerChoice>& server, const QDate& created);

// The kit's key text: blocks 1–7 and 8–14, two spaces apart, on two lines.
[[nodiscard]] QString keyText(const RecoveryKey& key);

// Writes the PDF readable by its owner only, replacing the file in one step.
// The failure's message for the user, or nothing on success; empty data is
// never written.
[[nodiscard]] std::optional<QString> write(const QString& path, const QByteArray& pdf);

// What saving came to: written to `path`, cancelled (neither set), or
// failed with the message for the user.
struct Saved {
    std::optional<QString> path;
    std::optional<QString> failure;
};

// Asks for a place ("Kestrovalen Notfall-Kit.pdf") and writes the kit there.
[[nodiscard]] Saved save(Dialogs& dialogs, const RecoveryKey& key, const std::optional<ServerChoice>& server,
    const QDate& created);
// The confirmation of a kit written to `path`: "Notfall-Kit gesichert: NAME".
[[nodiscard]] QString savedText(const QString& path);

// Prints the page through the print dialog, scaled to fit the paper.
void print(QWidget* parent, const RecoveryKey& key, const std::optional<ServerChoice>& server, const QDate& created);

inline const QString fileName = QStringLiteral("Kestrovalen Notfall-Kit.pdf");

} // namespace EmergencyKit

} // namespace kestrovalen
