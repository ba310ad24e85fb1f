#include "Gallery.h"

#include "app/detail/DocumentDetailView.h"
#include "app/model/Demo.h"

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
        if (id.isNull() && pick(document)) {
            if (change)
                change(document);
            id = document.id;
        }
    }
    AppServices services = stage.rig.services();
    services.demo.active = true;
    services.demo.documents = [documents] { return documents; };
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
    return new DocumentDetailView(stage.model.get(), QUuid::createUuid(), {});
}
