/*
 * Turns the figures of an archive import or export into the German sentences shown to the user. An
 * import result goes through a chain of cases on its imported and skipped counts, then gets a
 * closing sentence on what follows. An export starts with how many documents were written, and the
 * text on the left out ones is appended to it. Every sentence after the first brings its own
 * leading space, so the parts can simply be joined. Nothing is kept between calls: each text
 * depends on the arguments alone.
 */
#include "app/model/ArchiveTexts.h"

#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "kit/network/ServerError.h"
#include "kit/network/TransferError.h"

namespace kestrovalen::ArchiveTexts {

namespace {

QString documentsWord(qint64 count)
{
    return Formatters::noun(count, QStringLiteral("Dokument"), QStringLiteral("Dokumente"));
}

// The documents by title, the first few of them.
QString named(const QList<Document>& documents)
{
    // Six documents already give five titles and "und 1 weitere". The type is qsizetype because
    // std::min needs both its arguments to have the same type as size().
    constexpr qsizetype shown = 5;
    QStringList titles;
    for (qsizetype i = 0; i < std::min(documents.size(), shown); ++i)
        titles << documents[i].title;
    if (documents.size() <= shown)
        return Formatters::quotedNames(titles);
    // The join sets marks only between titles, so the literals on both sides supply the first
    // opening and the last closing mark. The arg call binds to the last literal alone, which
    // leaves a "%1" inside a title as it is.
    return QStringLiteral("„") + titles.join(QStringLiteral("“, „"))
        + QStringLiteral("“ und %1 weitere").arg(documents.size() - shown);
}

// Why the server could not give a file for now, as a clause after "und".
QString whyNotGiven(const std::exception_ptr& why)
{
    // Rethrowing is the way to reach the error's type behind an exception_ptr. A null pointer
    // throws nothing and ends in the general clause below, as does any error that no case answers,
    // such as HTTP status 500.
    try {
        if (why)
            std::rethrow_exception(why);
    } catch (const ServerError& error) {
        switch (error.errorCase()) {
        case ServerError::Case::offline:
            return QStringLiteral("der Server ist gerade nicht erreichbar");
        case ServerError::Case::unauthorized:
            return QStringLiteral("die Anmeldung beim Server ist abgelaufen");
        case ServerError::Case::http:
            if (error.number() == 429 || error.number() == 503)
                return QStringLiteral("der Server ist gerade ausgelastet");
            break;
        default:
            break;
        }
    } catch (const TransferError&) {
        return QStringLiteral("der Server ist gerade nicht erreichbar");
    } catch (...) {
    }
    QString message = AppModel::userMessage(why);
    // The message goes into parentheses in the middle of a sentence, so its final full stop would
    // be out of place.
    if (message.endsWith(u'.'))
        message.chop(1);
    return QStringLiteral("der Server konnte sie gerade nicht geben (%1)").arg(message);
}

// What an export left out, as the user must learn of it: each document by
// name, with why; what may still be had, with the offer to try again.
QString leftOutOfArchive(const Vault::LeftOut& leftOut, bool accountGone)
{
    // Stays empty when nothing was left out, so the caller can append the result without asking
    // first.
    QString text;
    const auto one = [](const QList<Document>& documents) { return documents.size() == 1; };
    if (!leftOut.deleted.isEmpty())
        text += QStringLiteral(" Nicht darin: %1, %2 inzwischen gelöscht.")
                    .arg(named(leftOut.deleted),
                        one(leftOut.deleted) ? QStringLiteral("es wurde") : QStringLiteral("sie wurden"));
    // Copies, because the lists may be merged below while leftOut is const.
    QList<Document> refused = leftOut.refused;
    QList<Document> unavailable = leftOut.unavailable;
    // Refused because the account is gone from the server: that passes no more.
    if (accountGone) {
        // Once merged, these documents share one sentence and one limit of five titles with the
        // refused ones. The emptied list then also drops the offer to try again.
        refused += unavailable;
        unavailable.clear();
    }
    if (!refused.isEmpty())
        text += QStringLiteral(" Nicht darin: %1. %2 nie auf diesem Computer, und der Server gibt sie nicht mehr.")
                    .arg(named(refused),
                        one(refused) ? QStringLiteral("Seine Datei war") : QStringLiteral("Ihre Dateien waren"));
    // One reason stands for the whole list, since leftOut carries a single why.
    if (!unavailable.isEmpty())
        text += QStringLiteral(" Nicht darin: %1. %2 nicht auf diesem Computer, und %3. Versuche es noch einmal.")
                    .arg(named(unavailable),
                        one(unavailable) ? QStringLiteral("Seine Datei ist") : QStringLiteral("Ihre Dateien sind"),
                        whyNotGiven(leftOut.why));
    return text;
}

} // namespace

QString imported(const Vault::ImportResult& result)
{
    QString text;
    // The mixed case comes first, as either count alone would also match a later branch. A single
    // skipped document has its own sentence because "Alle 1 Dokumente" would be wrong German. An
    // empty archive returns at once, without any closing sentence.
    if (result.imported > 0 && result.skipped > 0)
        text = QStringLiteral("%1 %2 importiert, %3 %4 schon da.")
                   .arg(result.imported)
                   .arg(documentsWord(result.imported))
                   .arg(result.skipped)
                   .arg(Formatters::noun(result.skipped, QStringLiteral("war"), QStringLiteral("waren")));
    else if (result.imported > 0)
        text = QStringLiteral("%1 %2 importiert.").arg(result.imported).arg(documentsWord(result.imported));
    else if (result.skipped == 1)
        text = QStringLiteral("Das Dokument im Archiv ist schon in Kestrovalen.");
    else if (result.skipped > 0)
        text = QStringLiteral("Alle %1 Dokumente sind schon in Kestrovalen.").arg(result.skipped);
    else
        return QStringLiteral("Das Archiv ist leer.");
    // Must precede the endings below: they promise a transfer or say that nothing changed, which
    // cannot be told before the server has been asked.
    if (!result.serverAsked) {
        // What is here may not be what the account holds: the server may
        // hold more, or have deleted what this computer has not pulled yet.
        return text
            + QStringLiteral(" Der Server konnte gerade nicht gefragt werden, was dein Konto schon hat. Das klärt der "
                             "nächste Abgleich: Danach ist jedes Dokument des Archivs genau einmal da, auch eines, das "
                             "auf einem anderen Gerät gelöscht wurde.");
    }
    if (result.imported > 0 && result.skipped > 0)
        return text + QLatin1Char(' ')
            + Formatters::noun(result.imported, QStringLiteral("Das neue wird"), QStringLiteral("Die neuen werden"))
            + QStringLiteral(" jetzt verschlüsselt auf deinen Server übertragen.");
    if (result.imported > 0)
        return text + QLatin1Char(' ') + Formatters::noun(result.imported, QStringLiteral("Es wird"), QStringLiteral("Sie werden"))
            + QStringLiteral(" jetzt verschlüsselt auf deinen Server übertragen.");
    // Only reached with nothing imported and at least one document skipped.
    return text + QStringLiteral(" Nichts geändert.");
}

// "6 Dokumente gesichert (…).", or where the archive lacks some of the
// account's documents, "4 von 6 Dokumenten gesichert (…)."
QString saved(qint64 written, const Vault::LeftOut& leftOut, qint64 size, bool accountGone)
{
    const qint64 ofAccount = written + leftOut.lacking();
    // The noun follows the total and stands in the dative after "von": 1 written and 5 lacking
    // gives "1 von 6 Dokumenten".
    const QString count = leftOut.lacking() == 0
        ? QStringLiteral("%1 %2").arg(written).arg(documentsWord(written))
        : QStringLiteral("%1 von %2 %3")
              .arg(written)
              .arg(ofAccount)
              .arg(Formatters::noun(ofAccount, QStringLiteral("Dokument"), QStringLiteral("Dokumenten")));
    // The left out titles are appended after the placeholders are filled, so a percent sign in a
    // title cannot be taken for one.
    return QStringLiteral("%1 gesichert (%2). Das Archiv öffnet nur dein Notfallschlüssel.")
               .arg(count, Formatters::fileSize(size))
        + leftOutOfArchive(leftOut, accountGone);
}

QString partlyImported(qint64 imported)
{
    // Each arg call fills the lowest markers still open: the number takes %1, then the two words
    // take %2 and %3 together.
    return QStringLiteral("%1 %2 aus dem Archiv %3 schon übernommen, die übrigen nicht. Ein neuer Import übernimmt nur, "
                          "was noch fehlt.")
        .arg(imported)
        .arg(documentsWord(imported), Formatters::noun(imported, QStringLiteral("wurde"), QStringLiteral("wurden")));
}

} // namespace kestrovalen::ArchiveTexts
