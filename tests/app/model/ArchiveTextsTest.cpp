// What the archive alert says after an import or an export: one document is
// "es", several "sie"; a backup that lacks documents of the account says how
// many of how many it holds and names each one left out with why.
#include "app/model/ArchiveTexts.h"
#include "app/model/Formatters.h"
#include "kit/network/ServerError.h"

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// Builds documents that carry only what these texts need, an id and a title, in the order given.
// The order matters because the expected sentences name the documents in that same order.
QList<Document> titled(const QStringList& titles)
{
    QList<Document> documents;
    for (const QString& title : titles) {
        Document document;
        // A fresh id for each keeps the documents distinct even if two share a title.
        document.id = QUuid::createUuid();
        document.title = title;
        documents << document;
    }
    return documents;
}

} // namespace

// The number imported and the number already there are inflected separately: { 1, 1 } gives "1
// war" and "Das neue wird", { 3, 2 } gives "2 waren" and "Die neuen werden". With nothing skipped,
// the second sentence starts with "Es" or "Sie" instead.
TEST(ArchiveTexts, AnImportSaysWhatCameInWithTheRightPronoun)
{
    // Starts with a space because it is appended to a finished sentence. Where it is expected, it
    // takes the place of the sentence about the transfer and of "Nichts geändert."
    const QString offline = QStringLiteral(
        " Der Server konnte gerade nicht gefragt werden, was dein Konto schon hat. Das klärt der nächste Abgleich: "
        "Danach ist jedes Dokument des Archivs genau einmal da, auch eines, das auf einem anderen Gerät gelöscht wurde.");
    // The values are the imported count, the skipped count and a flag that most rows leave at its
    // default. Passing false brings in the offline text, except for { 0, 0, false }: an empty
    // archive reads the same either way.
    const std::vector<std::pair<Vault::ImportResult, QString>> rows {
        { { 1, 0 }, QStringLiteral("1 Dokument importiert. Es wird jetzt verschlüsselt auf deinen Server übertragen.") },
        { { 2, 0 }, QStringLiteral("2 Dokumente importiert. Sie werden jetzt verschlüsselt auf deinen Server übertragen.") },
        { { 1, 1 }, QStringLiteral("1 Dokument importiert, 1 war schon da. Das neue wird jetzt verschlüsselt auf deinen "
                                   "Server übertragen.") },
        { { 3, 2 }, QStringLiteral("3 Dokumente importiert, 2 waren schon da. Die neuen werden jetzt verschlüsselt auf "
                                   "deinen Server übertragen.") },
        { { 0, 1 }, QStringLiteral("Das Dokument im Archiv ist schon in Kestrovalen. Nichts geändert.") },
        { { 0, 2 }, QStringLiteral("Alle 2 Dokumente sind schon in Kestrovalen. Nichts geändert.") },
        { { 0, 0 }, QStringLiteral("Das Archiv ist leer.") },
        { { 0, 2, false }, QStringLiteral("Alle 2 Dokumente sind schon in Kestrovalen.") + offline },
        { { 1, 0, false }, QStringLiteral("1 Dokument importiert.") + offline },
        { { 0, 0, false }, QStringLiteral("Das Archiv ist leer.") },
    };
    // The counts name the failing row, but { 0, 2 } and { 0, 2, false } print the same ones; only
    // the expected text tells those two apart.
    for (const auto& [result, text] : rows)
        EXPECT_EQ(ArchiveTexts::imported(result), text) << result.imported << " " << result.skipped;
    EXPECT_EQ(ArchiveTexts::partlyImported(1),
        QStringLiteral("1 Dokument aus dem Archiv wurde schon übernommen, die übrigen nicht. Ein neuer Import übernimmt "
                       "nur, was noch fehlt."));
}

TEST(ArchiveTexts, ABackupSaysHowManyOfHowManyItHoldsAndWhyTheRestIsNotInIt)
{
    // Taken from the formatter, so this test does not pin down how sizes are written. The 4096
    // must match the size passed in the loop at the end.
    const QString size = Formatters::fileSize(4096);
    // The opening shared by every row. The sentence about the key comes before anything left out,
    // so what a row appends starts with a space.
    const auto saved = [&](const QString& count) {
        return count + QStringLiteral(" gesichert (") + size + QStringLiteral("). Das Archiv öffnet nur dein Notfallschlüssel.");
    };
    // The position of a list decides the reason given for its documents. All three have the same
    // type, so swapped arguments would still compile and only the wording would show it. A cause
    // is passed just where documents are unavailable.
    const auto left = [](QList<Document> deleted, QList<Document> refused, QList<Document> unavailable,
                          std::exception_ptr why = {}) {
        return Vault::LeftOut { std::move(deleted), std::move(refused), std::move(unavailable), std::move(why) };
    };
    // Wraps the error as an exception pointer, the form in which the cause is handed over.
    // Offline, 503 and 500 each lead to different wording, and only 500 quotes the status and the
    // server's message.
    const auto because = [](ServerError error) { return std::make_exception_ptr(error); };
    struct Row {
        // The total is this count plus the refused and unavailable documents, without the deleted
        // ones: 1 written, 2 unavailable and 1 deleted read "1 von 3". If nothing is lacking, the
        // count stands alone, as in "5 Dokumente".
        qint64 written;
        Vault::LeftOut leftOut;
        // When true, unavailable documents are worded like refused ones, whatever cause was
        // passed.
        bool accountGone;
        QString text;
    };
    // Five titles at most are spelled out: of seven, d0 to d4 are named and the other two become
    // "2 weitere". The noun follows the total, not the count written, hence "1 von 2 Dokumenten"
    // but "0 von 1 Dokument".
    const std::vector<Row> rows {
        { 6, {}, false, saved(QStringLiteral("6 Dokumente")) },
        { 1, {}, false, saved(QStringLiteral("1 Dokument")) },
        // What the account no longer holds is not lacking.
        { 5, left(titled({ QStringLiteral("Mietvertrag") }), {}, {}), false,
            saved(QStringLiteral("5 Dokumente")) + QStringLiteral(" Nicht darin: „Mietvertrag“, es wurde inzwischen gelöscht.") },
        { 4, left(titled({ QStringLiteral("A"), QStringLiteral("B") }), {}, {}), false,
            saved(QStringLiteral("4 Dokumente")) + QStringLiteral(" Nicht darin: „A“ und „B“, sie wurden inzwischen gelöscht.") },
        { 1, left({}, {}, titled({ QStringLiteral("Lohn März") }), because(ServerError(ServerError::Case::offline))), false,
            saved(QStringLiteral("1 von 2 Dokumenten"))
                + QStringLiteral(" Nicht darin: „Lohn März“. Seine Datei ist nicht auf diesem Computer, und der Server ist "
                                 "gerade nicht erreichbar. Versuche es noch einmal.") },
        { 0,
            left({}, {},
                titled({ QStringLiteral("d0"), QStringLiteral("d1"), QStringLiteral("d2"), QStringLiteral("d3"),
                    QStringLiteral("d4"), QStringLiteral("d5"), QStringLiteral("d6") }),
                because(ServerError::http(503, QStringLiteral("Dienst nicht verfügbar")))),
            false,
            saved(QStringLiteral("0 von 7 Dokumenten"))
                + QStringLiteral(" Nicht darin: „d0“, „d1“, „d2“, „d3“, „d4“ und 2 weitere. Ihre Dateien sind nicht auf "
                                 "diesem Computer, und der Server ist gerade ausgelastet. Versuche es noch einmal.") },
        { 2, left({}, {}, titled({ QStringLiteral("A") }), because(ServerError::http(500, QStringLiteral("Interner Fehler")))),
            false,
            saved(QStringLiteral("2 von 3 Dokumenten"))
                + QStringLiteral(" Nicht darin: „A“. Seine Datei ist nicht auf diesem Computer, und der Server konnte sie "
                                 "gerade nicht geben (Serverfehler 500: Interner Fehler). Versuche es noch einmal.") },
        { 0, left({}, titled({ QStringLiteral("A") }), {}), false,
            saved(QStringLiteral("0 von 1 Dokument"))
                + QStringLiteral(" Nicht darin: „A“. Seine Datei war nie auf diesem Computer, und der Server gibt sie nicht "
                                 "mehr.") },
        // The account was deleted elsewhere: what its server did not give
        // passes no more, and nothing is offered again.
        { 1,
            left(titled({ QStringLiteral("C") }), {}, titled({ QStringLiteral("A"), QStringLiteral("B") }),
                because(ServerError(ServerError::Case::unauthorized))),
            true,
            saved(QStringLiteral("1 von 3 Dokumenten"))
                + QStringLiteral(" Nicht darin: „C“, es wurde inzwischen gelöscht. Nicht darin: „A“ und „B“. Ihre Dateien "
                                 "waren nie auf diesem Computer, und der Server gibt sie nicht mehr.") },
    };
    // A mismatch does not end the loop, so one run reports every row that differs.
    for (const Row& row : rows)
        EXPECT_EQ(ArchiveTexts::saved(row.written, row.leftOut, 4096, row.accountGone), row.text);
}
