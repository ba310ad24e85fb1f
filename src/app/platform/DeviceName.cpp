/*
 * Finds a readable name for this computer by trying sources in order: the machine-info file, then
 * hostnamed over D-Bus, then the plain host name, then a fixed word. A blank result counts as none
 * at each step, so the next source gets its turn.
 */
#include "app/platform/DeviceName.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QSysInfo>

namespace kestrovalen {

namespace {

// Undoes the quoting that systemd writes: single or double quotes and
// backslash escapes.
QString unquote(const QString& value)
{
    // One pass tracks the open quote, null when outside. For "Den #2" # old, the first # is kept
    // because a quote is open and the second ends the value, leaving a trailing space that the
    // caller trims.
    QString out;
    QChar quote;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (quote.isNull() && (c == u'"' || c == u'\'')) {
            quote = c;
        } else if (!quote.isNull() && c == quote) {
            quote = QChar();
        } else if (c == u'\\' && quote != u'\'' && i + 1 < value.size()) {
            // Single quotes keep backslashes literally; elsewhere the next character is taken as
            // it is. A backslash at the very end has nothing to escape and is kept.
            out += value.at(++i);
        } else if (quote.isNull() && c == u'#') {
            break;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<QString> prettyFromHostnamed()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.hostname1"), QStringLiteral("/org/freedesktop/hostname1"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.hostname1") << QStringLiteral("PrettyHostname");
    // Starting hostnamed only for this is not worth the wait.
    get.setAutoStartService(false);
    // Blocks the calling thread for up to 500 ms; an error or time-out yields no name.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return std::nullopt;
    // Properties.Get wraps its result in a D-Bus variant, which has to be unpacked before the
    // string can be read.
    const QString name = reply.arguments().constFirst().value<QDBusVariant>().variant().toString().trimmed();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

} // namespace

QString deviceName()
{
    std::optional<QString> pretty;
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly))
        pretty = prettyHostname(info.read(64 * 1024));
    // The bus is asked only when the file gave no name, which spares the usual wait.
    if (!pretty)
        pretty = prettyFromHostnamed();
    return deviceName(pretty, QSysInfo::machineHostName());
}

QString deviceName(const std::optional<QString>& pretty, const QString& hostName)
{
    if (pretty && !pretty->trimmed().isEmpty())
        return pretty->trimmed();
    if (!hostName.trimmed().isEmpty())
        return hostName.trimmed();
    return QStringLiteral("Computer");
}

std::optional<QString> prettyHostname(QByteArrayView machineInfo)
{
    std::optional<QString> found;
    const QString text = QString::fromUtf8(machineInfo);
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
            continue;
        // The last assignment wins, as when the file is sourced by a shell.
        found = unquote(line.mid(int(qstrlen("PRETTY_HOSTNAME="))).trimmed()).trimmed();
    }
    // Checked after the loop, so an empty last assignment also cancels an earlier name.
    if (!found || found->isEmpty())
        return std::nullopt;
    return found;
}

} // namespace kestrovalen
