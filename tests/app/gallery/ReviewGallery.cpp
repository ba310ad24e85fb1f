/*
 * Paints short documents into page images, measures where each text line landed and wraps both in
 * an import draft, so the review sheet gets pages and text that match. A page puts its drafts into
 * the stage's model first and then opens a sheet on the first of them by id. The two pages about
 * slow files have their drafts made by a reading helper instead. The model therefore needs at
 * least one draft before a sheet is built.
 */
#include "Gallery.h"

#include "app/import/AmountChip.h"
#include "app/import/ReviewSheet.h"
#include "kit/core/Calendar.h"
#include "kit/extraction/PayslipExtractor.h"

#include <QPainter>

using namespace kestrovalen;

namespace {

// Pages drawn here, with the boxes of their lines measured as drawn, as a
// recogniser reports them.
ImportDraft draftOf(const QList<QStringList>& pages, const QString& title, DocumentKind kind)
{
    const QSize size(827, 1169); // A4 at 100 dpi
    QFont font(QStringLiteral("DejaVu Sans"));
    // A size in pixels keeps the text independent of the screen's resolution, and the metrics
    // below are taken from the same font that the painter uses.
    font.setPixelSize(15);
    const QFontMetrics metrics(font);
    ImportDraft draft;
    for (qsizetype page = 0; page < pages.size(); ++page) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor(252, 252, 250));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font);
        painter.setPen(QColor(30, 30, 30));
        for (qsizetype i = 0; i < pages.at(page).size(); ++i) {
            const QString& text = pages.at(page).at(i);
            // Rows are 30 pixels apart: the first baseline is at 110, the fourth at 200. An empty
            // string still uses up its row, which is how the payslip gets the gaps between its
            // blocks.
            const int baseline = 110 + 30 * int(i);
            painter.drawText(100, baseline, text);
            if (text.isEmpty())
                continue;
            // drawText() was given the baseline, but a box starts at its top edge, hence the
            // ascent is taken off.
            const QRect box(100, baseline - metrics.ascent(), metrics.horizontalAdvance(text), metrics.height());
            // Boxes are stored as fractions of the page, not as pixels: a left edge of 100 on a
            // width of 827 becomes about 0.121. The page number counts from zero.
            draft.lines << TextLine {text, page, double(box.x()) / size.width(), double(box.y()) / size.height(),
                double(box.width()) / size.width(), double(box.height()) / size.height()};
        }
        // Painting ends before the image goes into the draft, since a QImage that is still being
        // painted on is copied in full instead of being shared.
        painter.end();
        draft.pages << image;
    }
    // A new id for every draft keeps drafts with the same text apart, and the sheet is opened by
    // this id.
    draft.document.id = QUuid::createUuid();
    draft.document.kind = kind;
    draft.document.title = title;
    draft.document.pageCount = pages.size();
    // The text is joined from the measured lines, so it must come after the loop and contains no
    // entry for the empty rows.
    draft.document.text = joinedText(draft.lines);
    draft.document.fileType = QStringLiteral("application/pdf");
    return draft;
}

ImportDraft payslipDraft()
{
    // The amounts add up, so keep the sum when changing one: 612,41 + 0,00 + 348,50 + 395,25 +
    // 55,25 + 72,25 makes 1.483,66 in deductions, and 4.250,00 less that is the 2.766,34 printed
    // twice at the end.
    ImportDraft draft = draftOf({{QStringLiteral("Musterwerk GmbH"), QStringLiteral("Entgeltabrechnung Maerz 2026"),
                                     QStringLiteral("Personalnummer 4711"), QString(),
                                     QStringLiteral("Gesamtbrutto 4.250,00"), QStringLiteral("Steuerbrutto 4.250,00"),
                                     QStringLiteral("Lohnsteuer 612,41"), QStringLiteral("Solidaritaetszuschlag 0,00"),
                                     QStringLiteral("Krankenversicherung 348,50"),
                                     QStringLiteral("Rentenversicherung 395,25"),
                                     QStringLiteral("Arbeitslosenversicherung 55,25"),
                                     QStringLiteral("Pflegeversicherung 72,25"), QString(),
                                     QStringLiteral("Verbleibt Ihnen 2.766,34"),
                                     QStringLiteral("Auszahlungsbetrag 2.766,34")},
                                    {QStringLiteral("Musterwerk GmbH"), QStringLiteral("Seite 2"),
                                        QStringLiteral("Urlaubsanspruch 30 Tage")}},
        QStringLiteral("Lohnabrechnung März 2026"), DocumentKind::payslip);
    // The fields come from running the real extractor over the painted lines, so changing the
    // wording above can change what the sheet shows. Issuer and date are set by hand afterwards.
    const PayslipExtractor::Result reading = PayslipExtractor().extract(draft.lines);
    draft.extraction = reading;
    draft.document.fields = reading.fields();
    draft.document.issuer = QStringLiteral("Musterwerk GmbH");
    draft.document.date = Calendar::monthDate(2026, 3);
    return draft;
}

// Always a single page with a fixed date. No extractor runs here, so a caller that wants fields or
// tags adds them to the returned draft.
ImportDraft letterDraft(const QString& title, DocumentKind kind, const QString& issuer, const QStringList& lines)
{
    ImportDraft draft = draftOf({lines}, title, kind);
    draft.document.issuer = issuer;
    draft.document.date = Calendar::date(2026, 4, 28);
    return draft;
}

ImportDraft formDraft()
{
    ImportDraft draft = letterDraft(QStringLiteral("Lohnsteuerbescheinigung 2025"), DocumentKind::tax,
        QStringLiteral("Musterwerk GmbH"),
        {QStringLiteral("Ausdruck der elektronischen Lohnsteuerbescheinigung fuer 2025"),
            QStringLiteral("Musterwerk GmbH"), QStringLiteral("Bescheinigungszeitraum 01.01. - 31.12."),
            QStringLiteral("3. Bruttoarbeitslohn 51.000,00"), QStringLiteral("4. Einbehaltene Lohnsteuer 7.348,92"),
            QStringLiteral("5. Solidaritaetszuschlag 0,00")});
    // Names the form directly and marks it as extracted, as if a reading had recognised it.
    draft.document.fields.insert(Document::formKey,
        Field {FieldValue::text(QStringLiteral("lohnsteuerbescheinigung")), FieldSource::extracted, std::nullopt});
    draft.document.tags = {QStringLiteral("Steuer 2025")};
    return draft;
}

// Needs a draft in the model already: first() on an empty list is not allowed.
QWidget* sheetOn(gallery::Stage& stage)
{
    return new ReviewSheet(stage.model.get(), stage.model->drafts().first().id);
}

} // namespace

GALLERY_PAGE("review-payslip", QSize(1180, 820), false)
{
    stage.model->setDrafts({payslipDraft()});
    auto* sheet = new ReviewSheet(stage.model.get(), stage.model->drafts().first().id);
    sheet->setActiveField(PayslipField::net);
    return sheet;
}

GALLERY_PAGE("review-form", QSize(1180, 820), false)
{
    stage.model->setDrafts({formDraft()});
    return sheetOn(stage);
}

GALLERY_PAGE("review-last-of-three", QSize(1180, 820), false)
{
    const QStringList lines {QStringLiteral("Stadtwerke Elbtal"), QStringLiteral("Rechnung Nr 4711"),
        QStringLiteral("Abrechnungszeitraum April 2026"), QStringLiteral("Strom 84,20"),
        QStringLiteral("Grundpreis 12,00"), QStringLiteral("Rechnungsbetrag 96,20 EUR")};
    // All three share the same lines and differ in title, kind and issuer; the last one is the
    // draft left for the picture. Its bill adds up as well, 84,20 + 12,00 = 96,20.
    stage.model->setDrafts({letterDraft(QStringLiteral("Scan 1"), DocumentKind::other, QString(), lines),
        letterDraft(QStringLiteral("Scan 2"), DocumentKind::other, QString(), lines),
        letterDraft(QStringLiteral("Rechnung Stadtwerke"), DocumentKind::invoice, QStringLiteral("Stadtwerke Elbtal"),
            lines)});
    // Two reviewed already: the badge reads 3 of 3.
    stage.model->finish(stage.model->drafts().first());
    // The same call again, but the first draft is now "Scan 2", as "Scan 1" has been finished.
    stage.model->finish(stage.model->drafts().first());
    return sheetOn(stage);
}

// An amount on the page with the keyboard focus.
GALLERY_PAGE("focus-review-amount", QSize(1180, 820), false)
{
    stage.model->setDrafts({payslipDraft()});
    auto* sheet = new ReviewSheet(stage.model.get(), stage.model->drafts().first().id);
    sheet->setActiveField(PayslipField::net);
    // The page is made anew for the active field; the first one goes.
    for (AmountChip* chip : sheet->findChildren<AmountChip*>()) {
        // Asks isHidden() and not isVisible(), because nothing is on screen yet and isVisible()
        // would be false for every chip. The parent is checked too, since a chip on a page that
        // was put away need not be hidden itself. If no chip passes, the sheet comes back without
        // a focus request.
        if (!chip->isHidden() && !chip->parentWidget()->isHidden()) {
            gallery::focusWhenShown(sheet, chip);
            break;
        }
    }
    return sheet;
}

// A letter dropped behind a file that takes long: its review names that
// file, with a button that stops it.
GALLERY_PAGE("review-behind-slow-file", QSize(1180, 820), false)
{
    // The helper has to leave a draft in the model, because the sheet opens on the first one.
    readBehindSlowFile(stage, {QStringLiteral("Rechnung Stadtwerke")});
    return sheetOn(stage);
}

// A letter read beside two files that take long.
GALLERY_PAGE("review-behind-two-slow-files", QSize(1180, 820), false)
{
    readBehindSlowFile(stage, {QStringLiteral("Rechnung Stadtwerke")},
        {QStringLiteral("Handbuch.pdf"), QStringLiteral("Scan Steuerunterlagen 2025.pdf")});
    return sheetOn(stage);
}

GALLERY_PAGE("review-first-pages-only", QSize(1180, 820), false)
{
    ImportDraft draft = letterDraft(QStringLiteral("Betriebsanleitung Heizung"), DocumentKind::other,
        QStringLiteral("Wärmetechnik Elbtal"),
        {QStringLiteral("Betriebsanleitung"), QStringLiteral("Brennwertkessel BK 24"),
            QStringLiteral("Listenpreis 2.480,00 EUR"), QStringLiteral("Inhalt"), QStringLiteral("1 Sicherheit"),
            QStringLiteral("2 Bedienung")});
    // Replaces the count of 1 that came from the single painted page. It has to agree with the
    // number in the notice and be set before the draft is handed to the model.
    draft.document.pageCount = 2000;
    // The non-breaking space keeps the number and its noun together when the notice wraps.
    draft.notice = QStringLiteral("Nur die ersten 500 von 2.000\u00A0Seiten wurden gelesen.");
    stage.model->setDrafts({draft});
    return sheetOn(stage);
}
