/*
 * Builds the pictures of a document's detail view and of its file pane. Pages for an existing
 * document go through demoWith, which replaces the stage's model with one on an adjusted demo
 * archive and returns the id to open, so it must run before the view takes the model pointer. The
 * file pane pages need no document: they hand bytes to a FilePane and register a condition with
 * settleWhenShown, which show() waits for before the picture is taken.
 */
#include "Gallery.h"

#include "app/detail/DocumentDetailView.h"
#include "app/detail/FilePane.h"
#include "app/look/PDFKitView.h"
#include "app/model/Demo.h"
#include "support/RecognitionFixtures.h"

using namespace kestrovalen;

namespace {

// The demo household with `change` applied to the documents, and the id of
// the first one that `pick` accepts.
QUuid demoWith(gallery::Stage& stage, const std::function<bool(const Document&)>& pick,
               const std::function<void(Document&)>& change = {})
{
    QList<Document> documents = Demo::documents(gallery::galleryNow());
    QUuid id;
    for (Document& document : documents) {
        // Only the first match is changed: once id is set, isNull() turns later documents away.
        // With no match the id comes back null.
        if (id.isNull() && pick(document)) {
            if (change)
                change(document);
            id = document.id;
        }
    }
    AppServices services = stage.rig.services();
    services.demo.active = true;
    // The list is captured by value because this function outlives the local one.
    services.demo.documents = [documents] { return documents; };
    // The assignment destroys the model that demoStage started, so a pointer taken from
    // stage.model before this call dangles.
    stage.model = std::make_unique<AppModel>(services);
    stage.model->start();
    return id;
}

bool hasForm(const Document& document, DocumentForm form)
{
    return document.form() == form;
}

} // namespace

GALLERY_PAGE("detail-payslip", QSize(1240, 800), false)
{
    // The latest payslip, as it came signed from the employer's inbox.
    const QUuid id = demoWith(
        stage, [](const Document& d) { return d.kind == DocumentKind::payslip && d.date; },
        [](Document& d) {
            d.fields.insert(QStringLiteral("signature"),
                            Field {FieldValue::text(QStringLiteral("valid")), FieldSource::extracted, std::nullopt});
            d.fields.insert(QStringLiteral("signatureKey"),
                            Field {FieldValue::text(QStringLiteral("K7Q2XM")), FieldSource::extracted, std::nullopt});
            // The signer is copied from the document's own issuer, so the two agree; without an
            // issuer it is an empty text.
            d.fields.insert(QStringLiteral("signatureSigner"),
                            Field {FieldValue::text(d.issuer.value_or(QString())), FieldSource::extracted, std::nullopt});
            // One amount as learned from an earlier correction.
            if (d.fields.contains(QStringLiteral("incomeTax")))
                d.fields[QStringLiteral("incomeTax")].source = FieldSource::learned;
        });
    return new DocumentDetailView(stage.model.get(), id, {});
}

GALLERY_PAGE("detail-payslip-other-sender", QSize(1240, 800), false)
{
    // Signed by the joined employer, for a company the payslip prints.
    const QUuid id = demoWith(
        stage, [](const Document& d) { return d.kind == DocumentKind::payslip && d.date; },
        [](Document& d) {
            d.fields.insert(QStringLiteral("signature"),
                            Field {FieldValue::text(QStringLiteral("valid")), FieldSource::extracted, std::nullopt});
            d.fields.insert(QStringLiteral("signatureKey"),
                            Field {FieldValue::text(QStringLiteral("K7Q-2XM")), FieldSource::extracted, std::nullopt});
            // A fixed name this time, while the issuer stays as the demo has it, so the signer no
            // longer follows the issuer.
            d.fields.insert(QStringLiteral("signatureSigner"),
                            Field {FieldValue::text(QStringLiteral("Lohnbüro Muster")), FieldSource::extracted, std::nullopt});
        });
    return new DocumentDetailView(stage.model.get(), id, {});
}

GALLERY_PAGE("detail-tax-certificate", QSize(1240, 800), false)
{
    const QUuid id = demoWith(stage, [](const Document& d) { return hasForm(d, DocumentForm::taxCertificate); });
    return new DocumentDetailView(stage.model.get(), id, {});
}

GALLERY_PAGE("detail-contract", QSize(1240, 800), false)
{
    const QUuid id = demoWith(stage, [](const Document& d) { return hasForm(d, DocumentForm::employmentContract); });
    return new DocumentDetailView(stage.model.get(), id, {});
}

GALLERY_PAGE("detail-pension", QSize(1240, 800), false)
{
    const QUuid id = demoWith(stage, [](const Document& d) { return hasForm(d, DocumentForm::pensionStatement); });
    return new DocumentDetailView(stage.model.get(), id, {});
}

GALLERY_PAGE("detail-deleted", QSize(1240, 800), true)
{
    // The archive is empty, so a freshly made id matches no document.
    return new DocumentDetailView(stage.model.get(), QUuid::createUuid(), {});
}

namespace {

// A payslip of two pages, as the detail's file pane shows it (the demo
// archive holds no files); `marker` goes after its end for the test's reader.
QWidget* filePane(const QByteArray& marker)
{
    // A label at x 72 and its amount at x 520 form a row by sharing a y: 200 for the gross pay,
    // 220 for the tax, 240 for the net pay.
    const test::PlacedPage first {{QStringLiteral("Musterwerk GmbH"), 72, 90, Qt::AlignLeft, 16},
        {QStringLiteral("Entgeltabrechnung März 2026"), 72, 130, Qt::AlignLeft, 12},
        {QStringLiteral("Gesamtbrutto"), 72, 200}, {QStringLiteral("4.250,00 €"), 520, 200, Qt::AlignRight},
        {QStringLiteral("Lohnsteuer"), 72, 220}, {QStringLiteral("629,00 €"), 520, 220, Qt::AlignRight},
        {QStringLiteral("Nettoverdienst"), 72, 240}, {QStringLiteral("2.702,50 €"), 520, 240, Qt::AlignRight}};
    const test::PlacedPage second {{QStringLiteral("Erläuterungen"), 72, 90, Qt::AlignLeft, 14},
        {QStringLiteral("Seite 2 von 2"), 520, 800, Qt::AlignRight, 9}};
    // The first page is used again as the third, so the PDF has three pages. An empty marker
    // leaves the bytes as they are.
    const QByteArray pdf = test::layoutPdf({first, second, first}) + marker;
    ReaderLimits limits;
    limits.program = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    auto* pane = new FilePane(limits);
    pane->showFile(pdf);
    PDFKitView* view = pane->viewer();
    gallery::settleWhenShown(pane, [view] {
        // Without this check a page count of 0 during loading would skip the loop below and pass
        // as settled.
        if (view->status() == PDFKitView::Status::loading)
            return false;
        // Only a pending page that meets the viewport holds the picture back. With page 1 drawn
        // and pages 2 and 3 pending below the view, the pane is settled; a page that failed is no
        // longer pending and does not block either.
        for (qsizetype index = 0; index < view->pageCount(); ++index)
            if (view->pageRect(index).intersects(view->viewport()->rect())
                && view->pageState(index) == PDFKitView::PageState::pending)
                return false;
        return true;
    });
    return pane;
}

} // namespace

GALLERY_PAGE("detail-file-pages", QSize(880, 760), true)
{
    // With the focus, as Tab brings it.
    QWidget* pane = filePane({});
    gallery::focusWhenShown(pane, pane->findChild<PDFKitView*>());
    return pane;
}

GALLERY_PAGE("detail-file-page-failed", QSize(880, 1400), true)
{
    // The marker names page 2, and a height of 1400 instead of 760 leaves room for more of the
    // pages in view.
    return filePane("%READER-CRASH-PAGE-2\n");
}

GALLERY_PAGE("detail-file-unreadable", QSize(880, 760), true)
{
    auto* pane = new FilePane(ReaderLimits {});
    pane->showFile("kein PDF");
    PDFKitView* view = pane->viewer();
    // These bytes are no PDF, so there are no pages to wait for: leaving the loading state is
    // enough.
    gallery::settleWhenShown(pane, [view] { return view->status() != PDFKitView::Status::loading; });
    return pane;
}
