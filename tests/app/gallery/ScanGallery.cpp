/*
 * Shows the scan sheet on a played scanner: a stage object builds a controller from a fake browser
 * and the rig's scheduler, clock and settings, and the pages are then given to the controller
 * directly instead of being scanned. Time moves when a page advances the scheduler, which is how a
 * device gets to answer or to run out of tries. The controller must exist before the sheet, so a
 * plain holder object owns it at first and is then hung under the sheet.
 */
#include "Gallery.h"

#include "../scan/FakeScannerPlatform.h"

#include "app/scan/ScanSheet.h"
#include "app/scan/ScannerController.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTimer>

using namespace kestrovalen;
using namespace std::chrono_literals;

namespace {

// A page as the scanner's processor would give it: a drawn thumbnail and the
// lines that decide the batch split, kind and date.
ScanPage samplePage(const QStringList& texts, const QColor& accent, bool blank = false)
{
    QImage image(370, 523, QImage::Format_RGB32);
    image.fill(Qt::white);
    if (!blank) {
        // The painter lives in this block alone, so it has finished by the time the image is saved
        // below.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(QRect(28, 30, 140, 16), accent);
        QFont font(QStringLiteral("DejaVu Sans"), 11, QFont::Bold);
        painter.setFont(font);
        painter.setPen(QColor(40, 40, 50));
        // value() gives an empty string for an empty list, where at() would fail.
        painter.drawText(QRect(28, 60, 320, 24), Qt::AlignLeft, texts.value(0));
        for (int row = 0; row < 16; ++row)
            painter.fillRect(QRect(28, 105 + row * 22, row % 4 == 3 ? 180 : 300, 6), QColor(190, 192, 200));
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    // A blank page gets no lines even if texts were passed. The others sit 0.05 of the page height
    // apart, so the third line starts at 0.2.
    QList<TextLine> lines;
    for (qsizetype i = 0; !blank && i < texts.size(); ++i)
        lines.append(TextLine {texts[i], 0, 0.08, 0.1 + 0.05 * double(i), 0.6, 0.03});
    // The small picture is passed for both images, while the stated size is that of a real scan:
    // 2480 by 3508 pixels at 300 dpi is an A4 page.
    return ScanPage(QUuid::createUuid(), jpeg, jpeg, 2480, 3508, 300, lines, blank);
}

// A controller on a scanner the gallery plays, with flatbed and feeder.
struct ScanStage {
    // The owner takes the controller, so this object may go out of scope when the page function
    // returns. With answers set to false the device refuses to open.
    ScanStage(gallery::Stage& stage, QObject* owner, bool withScanner, bool answers = true)
    {
        auto fake = std::make_unique<test::FakeBrowser>();
        // The plain pointer is taken before the browser moves into the services; afterwards it is
        // the one way left to add devices. It is valid as long as the controller's side keeps the
        // browser.
        browser = fake.get();
        ScannerController::Services services;
        services.browser = std::move(fake);
        services.scheduler = &stage.rig.scheduler;
        services.clock = &stage.rig.clock;
        services.settings = &stage.rig.settings;
        services.temporaryRoot = stage.rig.settingsDir.path();
        controller = new ScannerController(std::move(services), owner);
        controller->start();
        if (withScanner) {
            device = std::make_shared<test::FakeDevice>(stage.rig.scheduler, QStringLiteral("Musterscan DS-410W"));
            device->transport = ScannerDevice::Transport::network;
            if (!answers)
                device->openAnswer = test::FakeDevice::Answer::fail;
            // The device is set up completely before the browser announces it. One second is then
            // enough for an answer, while a failing device gets 60 seconds so that its tries run
            // out.
            browser->add(device);
            stage.rig.scheduler.advance(answers ? 1s : 60s);
        }
    }

    test::FakeBrowser* browser = nullptr;
    std::shared_ptr<test::FakeDevice> device;
    ScannerController* controller = nullptr;
};

// Two pages that count themselves as 1 and 2 of 2, then an invoice: three pages that make two
// documents. The accent colour follows the document.
QList<ScanPage> payslipPages()
{
    const QColor violet(139, 124, 255);
    return {samplePage({QStringLiteral("Entgeltabrechnung März 2026"), QStringLiteral("Seite 1 von 2"),
                        QStringLiteral("Gesamtbrutto 4.250,00"), QStringLiteral("Lohnsteuer 512,33")},
                       violet),
            samplePage({QStringLiteral("Entgeltabrechnung März 2026"), QStringLiteral("Seite 2 von 2"),
                        QStringLiteral("Nettobezüge 2.731,40")},
                       violet),
            samplePage({QStringLiteral("Rechnung Nr. 2026-0412"), QStringLiteral("Rechnungsdatum 02.04.2026"),
                        QStringLiteral("Gesamtbetrag 119,00 EUR")},
                       QColor(255, 184, 89))};
}

} // namespace

GALLERY_PAGE("scan-searching", QSize(1080, 720), true)
{
    auto* holder = new QObject;
    // No device is added and no time passes, so the controller stays in its search.
    ScanStage scan(stage, holder, false);
    auto* sheet = new ScanSheet(stage.model.get(), scan.controller);
    // From here on the holder, and the controller under it, are deleted together with the sheet.
    holder->setParent(sheet);
    return sheet;
}

GALLERY_PAGE("scan-ready-pages", QSize(1080, 720), true)
{
    auto* holder = new QObject;
    ScanStage scan(stage, holder, true);
    QList<ScanPage> pages = payslipPages();
    pages.append(samplePage({}, Qt::white, true));
    scan.controller->setPages(pages);
    auto* sheet = new ScanSheet(stage.model.get(), scan.controller);
    holder->setParent(sheet);
    return sheet;
}

GALLERY_PAGE("scan-batch-rows", QSize(1080, 720), true)
{
    // Written before the controller is built, so that it finds batch mode from the start.
    stage.rig.settings.setValue(QStringLiteral("scan.mode"), QStringLiteral("batch"));
    auto* holder = new QObject;
    ScanStage scan(stage, holder, true);
    // The same model once more, on USB: the list tells the two apart.
    scan.device->display = QStringLiteral("Musterscan DS-410W");
    auto usb = std::make_shared<test::FakeDevice>(stage.rig.scheduler, QStringLiteral("musterscan:bus3;dev2"));
    usb->display = QStringLiteral("Musterscan DS-410W");
    usb->transport = ScannerDevice::Transport::usb;
    scan.browser->add(usb);
    // The second printer is already added here, and the extra second lets both the new device and
    // the change of source settle before pages arrive.
    scan.controller->setSource(ScannerController::Source::feeder);
    stage.rig.scheduler.advance(1s);
    QList<ScanPage> pages = payslipPages();
    // Index 2 puts the blank sheet between the payslip and the invoice. With the insurance letter
    // at the end the batch holds five pages.
    pages.insert(2, samplePage({}, Qt::white, true));
    pages.append(samplePage({QStringLiteral("Versicherungsschein Hausrat"), QStringLiteral("Versicherungsnehmer Jana Beispiel")},
                            QColor(61, 214, 198)));
    scan.controller->setPages(pages);
    auto* sheet = new ScanSheet(stage.model.get(), scan.controller);
    holder->setParent(sheet);
    return sheet;
}

GALLERY_PAGE("scan-error", QSize(1080, 720), true)
{
    auto* holder = new QObject;
    // The timer set below runs once the event loop turns, after the page function has returned. It
    // holds the stage by reference, so the stage must outlive that moment, and it is dropped if
    // the sheet goes first.
    ScanStage scan(stage, holder, true, false);
    auto* sheet = new ScanSheet(stage.model.get(), scan.controller);
    holder->setParent(sheet);
    // Showing the sheet starts a fresh round of tries: let it run out.
    QTimer::singleShot(0, sheet, [&stage] { stage.rig.scheduler.advance(60s); });
    return sheet;
}
