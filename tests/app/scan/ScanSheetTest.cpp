// The scan sheet: its texts and documents, the page actions, the bar and the
// options on a scanner the test plays, and the whole way from the SANE test
// scanner to drafts of the model.
#include "FakeScannerPlatform.h"
#include "support/TestUtil.h"
#include "ModelTestSupport.h"

#include "app/model/AppModel.h"
#include "app/platform/Dialogs.h"
#include "app/scan/SaneScannerPlatform.h"
#include "app/scan/ScanSheet.h"
#include "app/scan/ScanSheetParts.h"
#include "app/scan/ScannerController.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QPointer>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;
using namespace std::chrono_literals;
using Mode = ScanSheet::Mode;
using Source = ScannerController::Source;
using Type = ScannerFunctionalUnit::Type;

namespace {

// The buffer writes straight into the local array, so the bytes are complete once save returns.
// The 60 by 85 pixels are the size that page() gives for its pages, so the two must change
// together.
QByteArray jpeg(const QColor& colour)
{
    QImage image(60, 85, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// Each call draws a fresh id, so two pages made with the same arguments still differ, and the
// tests can follow a page through removing, merging and splitting by its id. The blank flag is
// handed over as it is and not found from the picture; the white image just fits it.
ScanPage page(const QStringList& lines = {}, bool blank = false)
{
    QList<TextLine> text;
    for (qsizetype i = 0; i < lines.size(); ++i)
        text.append(TextLine {lines[i], 0, 0.1, 0.1 + 0.05 * double(i), 0.5, 0.03});
    const QByteArray image = jpeg(blank ? Qt::white : Qt::lightGray);
    return ScanPage(QUuid::createUuid(), image, image, 60, 85, 72, text, blank);
}

// Reduces pages to their ids, so that a comparison checks which pages are there and in what order,
// without comparing images or text.
QList<QUuid> ids(const QList<ScanPage>& pages)
{
    QList<QUuid> result;
    for (const ScanPage& p : pages)
        result.append(p.id);
    return result;
}

// Keeps the grouping as well as the order: pages a and b in one document and c in the next give
// {{a, b}, {c}}, which differs from {{a}, {b, c}}.
QList<QList<QUuid>> ids(const QList<QList<ScanPage>>& documents)
{
    QList<QList<QUuid>> result;
    for (const QList<ScanPage>& document : documents)
        result.append(ids(document));
    return result;
}

// Records when the open panel was asked for, and whether the sheet was gone.
class PanelDialogs final : public Dialogs {
public:
    // Takes its reading at the moment of the call, because by the time the test looks, the sheet
    // is hidden in either order. Returning no files means there is nothing to import afterwards.
    QStringList openFiles(const QString&, const QString&, bool) override
    {
        ++opened;
        sheetVisibleWhenOpened = sheet && sheet->isVisible();
        return {};
    }
    std::optional<QString> saveFile(const QString&, const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> chooseFolder(const QString&) override { return std::nullopt; }
    bool confirm(const QString&, const QString&, const QString&, bool) override { return false; }
    void inform(const QString&, const QString&) override {}

    // A QPointer turns null when the sheet is destroyed, so a panel opened after that counts as
    // one with no visible sheet instead of reading a dead widget.
    QPointer<QWidget> sheet;
    int opened = 0;
    // Starts as true so that a test expecting false fails when the panel was not opened at all.
    bool sheetVisibleWhenOpened = true;
};

TEST(ScanSheetTexts, LabelsAndModes)
{
    // The stored text must match "batch" exactly. An empty setting and a different capital both
    // fall back to single mode.
    EXPECT_EQ(ScanSheet::modeFromRaw(QString()), Mode::single);
    EXPECT_EQ(ScanSheet::modeFromRaw(QStringLiteral("Batch")), Mode::single);
    EXPECT_EQ(ScanSheet::modeFromRaw(QStringLiteral("batch")), Mode::batch);

    const struct {
        Source source;
        bool empty;
        QString label;
    } scans[] = {
        {Source::feeder, true, QStringLiteral("Einzug scannen")},
        {Source::feeder, false, QStringLiteral("Weitere einlegen und scannen")},
        {Source::flatbed, true, QStringLiteral("Scannen")},
        {Source::flatbed, false, QStringLiteral("Nächste Seite")},
    };
    for (const auto& row : scans)
        EXPECT_EQ(ScanSheet::scanLabel(row.source, row.empty), row.label);

    const ScanPage a = page(), b = page(), c = page();
    // Number and noun are joined by a no-break space (U+00A0), so an ordinary space in the label
    // would fail here. Single mode counts pages, with a singular for one; batch mode counts
    // documents, so {{a}, {b, c}} gives 2 and not 3.
    EXPECT_EQ(ScanSheet::finishLabel(Mode::single, {}), QStringLiteral("Fertig · 0\u00A0Seiten"));
    EXPECT_EQ(ScanSheet::finishLabel(Mode::single, {{a}}), QStringLiteral("Fertig · 1\u00A0Seite"));
    EXPECT_EQ(ScanSheet::finishLabel(Mode::single, {{a, b, c}}), QStringLiteral("Fertig · 3\u00A0Seiten"));
    EXPECT_EQ(ScanSheet::finishLabel(Mode::batch, {{a}}), QStringLiteral("1\u00A0Dokument prüfen"));
    EXPECT_EQ(ScanSheet::finishLabel(Mode::batch, {{a}, {b, c}}), QStringLiteral("2\u00A0Dokumente prüfen"));

    EXPECT_EQ(ScanSheetText::skipped(1), QStringLiteral("1\u00A0leere Seite übersprungen"));
    EXPECT_EQ(ScanSheetText::skipped(2), QStringLiteral("2\u00A0leere Seiten übersprungen"));
    EXPECT_EQ(ScanSheetText::processing(1), QStringLiteral("Eine Seite wird gelesen …"));
    EXPECT_EQ(ScanSheetText::processing(3), QStringLiteral("3 Seiten werden gelesen …"));
    // A payslip shows month and year without the day. Noon on the first leaves some hours before
    // the date could slip back into February in another time zone.
    EXPECT_EQ(BatchDocumentRow::dateText(DocumentKind::payslip,
                  QDateTime(QDate(2026, 3, 1), QTime(12, 0), QTimeZone("Europe/Berlin"))),
        QStringLiteral("März 2026"));
}

TEST(ScanSheetTexts, ScannersOfOneNameAreToldApartByConnectionAndDevice)
{
    VirtualScheduler scheduler;
    // The constructor takes the system name; the shown name and the connection are set afterwards,
    // so each case can choose them freely, including an empty name and no known connection.
    auto device = [&](const QString& system, const QString& shown, std::optional<ScannerDevice::Transport> transport) {
        auto made = std::make_shared<FakeDevice>(scheduler, system);
        made->display = shown;
        made->transport = transport;
        return made;
    };
    using T = ScannerDevice::Transport;
    const auto usb = device(QStringLiteral("genesys:libusb:001:004"), QStringLiteral("Musterscan Flach 300"), T::usb);
    const auto net = device(QStringLiteral("airscan:e0:Musterscan Flach 300"), QStringLiteral("Musterscan Flach 300"), T::network);
    const auto other = device(QStringLiteral("escl:http://10.0.0.9"), QStringLiteral("Beispielscanner"), T::network);
    const auto unnamed = device(QStringLiteral("test:0"), QString(), std::nullopt);
    // The detail is added just where a shown name occurs twice. Both "Musterscan Flach 300"
    // entries get connection and device name, while "Beispielscanner" is unique and keeps an empty
    // detail although its connection is known. A device without a shown name is listed as
    // "Scanner". The list holds plain pointers; the shared pointers above keep the devices alive.
    const QList<ScannerLabel> labels = ScannerLabel::of({usb.get(), net.get(), other.get(), unnamed.get()});
    EXPECT_EQ(labels,
        (QList<ScannerLabel> {{QStringLiteral("Musterscan Flach 300"), QStringLiteral("USB · genesys:libusb:001:004")},
            {QStringLiteral("Musterscan Flach 300"), QStringLiteral("Netzwerk · airscan:e0:Musterscan Flach 300")},
            {QStringLiteral("Beispielscanner"), QString()}, {QStringLiteral("Scanner"), QString()}}));
    EXPECT_EQ(labels.first().text(), QStringLiteral("Musterscan Flach 300 (USB · genesys:libusb:001:004)"));
}

TEST(ScanSheetTexts, SingleModeKeepsEveryPageButUnkeptBlankOnes)
{
    const ScanPage a = page(), blank = page({}, true), b = page();
    const QList<ScanPage> pages {a, blank, b};
    // The override on b would start a new document in batch mode. Single mode ignores it and puts
    // a and b into one document, leaving out the blank page because its id is not in the keep set.
    EXPECT_EQ(ids(ScanSheet::documents(Mode::single, pages, {{b.id, true}}, {})), (QList<QList<QUuid>> {{a.id, b.id}}));
    EXPECT_EQ(ids(ScanSheet::documents(Mode::single, pages, {}, {blank.id})),
        (QList<QList<QUuid>> {{a.id, blank.id, b.id}}));
    // With nothing but an unkept blank page the result is no document at all, not one document
    // without pages. The finish button relies on this difference.
    EXPECT_TRUE(ScanSheet::documents(Mode::single, {blank}, {}, {}).isEmpty());
    EXPECT_EQ(ids(ScanSheet::skipped(pages, {})), QList<QUuid> {blank.id});
    EXPECT_TRUE(ScanSheet::skipped(pages, {blank.id}).isEmpty());
}

// A sheet over a controller on a played scanner, and a model without account.
class ScanSheetTest : public ::testing::Test {
protected:
    // The rig's services are copied and given this fixture's dialogs before the model is built, so
    // that the model asks PanelDialogs for files.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        AppServices services = rig.services();
        services.dialogs = &dialogs;
        model = std::make_unique<AppModel>(services);
    }

    // Kept apart from SetUp so that a test can first change settings which the sheet reads when it
    // is built. It returns void because ASSERT_TRUE needs that; a failed assertion here leaves
    // this helper but not the calling test.
    void make(bool withScanner = true, QList<Type> types = {Type::flatbed, Type::documentFeeder})
    {
        auto fake = std::make_unique<FakeBrowser>();
        // The plain pointer is taken before ownership moves to the controller. It stays usable for
        // as long as that controller lives.
        browser = fake.get();
        ScannerController::Services services;
        services.browser = std::move(fake);
        services.scheduler = &rig.scheduler;
        services.clock = &rig.clock;
        services.settings = &rig.settings;
        services.temporaryRoot = dir.path();
        controller = std::make_unique<ScannerController>(std::move(services));
        sheet = std::make_unique<ScanSheet>(model.get(), controller.get());
        dialogs.sheet = sheet.get();
        sheet->show();
        if (withScanner) {
            device = std::make_shared<FakeDevice>(rig.scheduler, QStringLiteral("Scanner A"), types);
            browser->add(device);
            // The fake device answers the open request on the virtual scheduler, so the controller
            // cannot become ready until time is moved on.
            rig.scheduler.advance(1s);
            ASSERT_TRUE(controller->isReady());
        }
    }

    template <typename T = QWidget>
    T* child(const QString& name) const
    {
        // Gives the first match, hidden or not, and null when no child has that name and type.
        // Checks on what the user sees must therefore also ask for visibility.
        return sheet->findChild<T*>(name);
    }
    template <typename T = QWidget>
    QList<T*> visible(const QString& name) const
    {
        QList<T*> result;
        for (T* widget : sheet->findChildren<T*>(name)) {
            // Asks whether the widget would show if the sheet did, so the answer depends on the
            // widget and its parents inside the sheet and not on the state of the window itself.
            if (widget->isVisibleTo(sheet.get()))
                result.append(widget);
        }
        return result;
    }
    QStringList thumbLabels() const
    {
        QStringList labels;
        for (PageThumb* thumb : visible<PageThumb>(QStringLiteral("pageThumb")))
            labels.append(thumb->label());
        return labels;
    }
    QString finishText() const { return child<QPushButton>(QStringLiteral("finishButton"))->text(); }
    // Carries out pending deleteLater calls, which do not run by themselves while a test holds the
    // thread outside an event loop. Without it, findChildren could still return thumbs and rows
    // that have already been replaced.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    PanelDialogs dialogs;
    ModelRig rig;
    QTemporaryDir dir;
    std::unique_ptr<AppModel> model;
    FakeBrowser* browser = nullptr;
    std::shared_ptr<FakeDevice> device;
    std::unique_ptr<ScannerController> controller;
    // Declared after the controller and the model, whose plain pointers it holds, so it is
    // destroyed before them.
    std::unique_ptr<ScanSheet> sheet;
};

TEST_F(ScanSheetTest, WithoutAScannerOnlyCancelIsOffered)
{
    // The browser has neither found a device nor finished its listing, so the status stays at
    // searching. With no pages there is nothing to finish or discard, which leaves Cancel as the
    // way out.
    make(false);
    EXPECT_FALSE(child(QStringLiteral("scanOptions"))->isVisibleTo(sheet.get()));
    EXPECT_EQ(child<QLabel>(QStringLiteral("scannerStatus"))->text(), QStringLiteral("Suche Scanner …"));
    EXPECT_FALSE(child<QPushButton>(QStringLiteral("scanButton"))->isEnabled());
    EXPECT_TRUE(child(QStringLiteral("cancelButton"))->isVisibleTo(sheet.get()));
    EXPECT_FALSE(child(QStringLiteral("finishButton"))->isVisibleTo(sheet.get()));
    EXPECT_FALSE(child(QStringLiteral("discardButton"))->isVisibleTo(sheet.get()));
    // Why "Scannen" is dim, rather than a call to press it.
    EXPECT_EQ(child<QLabel>(QStringLiteral("emptyHeadline"))->text(), QStringLiteral("Der Scanner ist noch nicht bereit"));
    EXPECT_EQ(child<QLabel>(QStringLiteral("emptyDetail"))->text(), QStringLiteral("Suche Scanner …"));
}

TEST_F(ScanSheetTest, ScanningDisablesTheOptionsAndOffersStop)
{
    make();
    auto* scan = child<QPushButton>(QStringLiteral("scanButton"));
    EXPECT_TRUE(scan->isEnabled());
    EXPECT_TRUE(scan->isDefault());
    EXPECT_EQ(visible<ScannerRow>(QStringLiteral("scannerRow")).size(), 1);
    EXPECT_TRUE(visible<ScannerRow>(QStringLiteral("scannerRow")).first()->isSelectedRow());

    // Colour and resolution go to the controller for the next scan.
    child<QPushButton>(QStringLiteral("color-1"))->click();
    EXPECT_EQ(controller->colorMode(), ScannerController::ColorMode::gray);
    auto* resolution = child<QComboBox>(QStringLiteral("resolutionPicker"));
    // Setting the index from code does not emit activated, which Qt keeps for a choice by the
    // user. The test emits it by hand to take the path a real choice takes; the entry at index 2
    // stands for 600.
    resolution->setCurrentIndex(2);
    Q_EMIT resolution->activated(2);
    EXPECT_EQ(controller->resolution(), 600);

    scan->click();
    EXPECT_TRUE(controller->isScanning());
    EXPECT_FALSE(child(QStringLiteral("scanOptions"))->isEnabled());
    EXPECT_FALSE(scan->isEnabled());
    auto* stop = child<QPushButton>(QStringLiteral("stopButton"));
    ASSERT_TRUE(stop->isVisibleTo(sheet.get()));
    stop->click();
    EXPECT_EQ(device->cancels, 1);
    // The cancel has reached the device, but the scan ends on the virtual scheduler. Time has to
    // move before the options may be expected back.
    rig.scheduler.advance(1s);
    EXPECT_FALSE(controller->isScanning());
    EXPECT_TRUE(child(QStringLiteral("scanOptions"))->isEnabled());
    EXPECT_FALSE(stop->isVisibleTo(sheet.get()));
}

TEST_F(ScanSheetTest, SingleDocumentRemovesRenumbersKeepsAndDiscards)
{
    make();
    const ScanPage a = page(), blank = page({}, true), b = page(), c = page();
    controller->setPages({a, blank, b, c});
    // The blank page sits second in the list but gets no number, so b is "Seite 2" and c is "Seite
    // 3". The finish label counts the same three pages.
    EXPECT_EQ(thumbLabels(), (QStringList {QStringLiteral("Seite 1"), QStringLiteral("Seite 2"), QStringLiteral("Seite 3")}));
    EXPECT_EQ(finishText(), QStringLiteral("Fertig · 3\u00A0Seiten"));
    EXPECT_EQ(child<QPushButton>(QStringLiteral("scanButton"))->text(), QStringLiteral("Nächste Seite"));
    EXPECT_TRUE(child<QPushButton>(QStringLiteral("finishButton"))->isDefault());
    EXPECT_EQ(child<QLabel>(QStringLiteral("skippedLabel"))->text(), QStringLiteral("1\u00A0leere Seite übersprungen"));

    // Removing the first page renumbers the others.
    visible<PageThumb>(QStringLiteral("pageThumb")).first()->removeButton()->click();
    settle();
    // Only a is gone. The blank page stays in the controller although it is skipped, which is what
    // makes it possible to keep it later.
    EXPECT_EQ(ids(controller->pages()), (QList<QUuid> {blank.id, b.id, c.id}));
    EXPECT_EQ(thumbLabels(), (QStringList {QStringLiteral("Seite 1"), QStringLiteral("Seite 2")}));

    // Kept, the blank page takes its place and the strip goes.
    visible<QPushButton>(QStringLiteral("keepButton")).first()->click();
    settle();
    EXPECT_EQ(sheet->keep(), QSet<QUuid> {blank.id});
    EXPECT_EQ(visible(QStringLiteral("skippedStrip")).size(), 0);
    // Two counted pages plus the kept blank one make three again. With a removed, the blank page
    // now comes before b and c.
    EXPECT_EQ(finishText(), QStringLiteral("Fertig · 3\u00A0Seiten"));
    // Removing it drops it from `keep` too.
    sheet->remove(blank);
    EXPECT_TRUE(sheet->keep().isEmpty());

    child<QPushButton>(QStringLiteral("discardButton"))->click();
    settle();
    EXPECT_TRUE(controller->pages().isEmpty());
    EXPECT_FALSE(child(QStringLiteral("finishButton"))->isVisibleTo(sheet.get()));
    EXPECT_FALSE(child(QStringLiteral("discardButton"))->isVisibleTo(sheet.get()));
    EXPECT_TRUE(child<QPushButton>(QStringLiteral("scanButton"))->isDefault());
    // Discarding drops the pages but leaves the scanner session open, so the next scan needs no
    // new connection.
    EXPECT_EQ(controller->session(), ScannerController::Session::open);
}

TEST_F(ScanSheetTest, OnlyBlankPagesLeaveNothingToFinish)
{
    make();
    controller->setPages({page({}, true), page({}, true)});
    // Visibility follows from there being pages at all, while the button is enabled by there being
    // a document. Two unkept blank pages meet the first condition and not the second.
    auto* finish = child<QPushButton>(QStringLiteral("finishButton"));
    EXPECT_TRUE(finish->isVisibleTo(sheet.get()));
    EXPECT_FALSE(finish->isEnabled());
    EXPECT_EQ(child<QLabel>(QStringLiteral("skippedLabel"))->text(), QStringLiteral("2\u00A0leere Seiten übersprungen"));
}

TEST_F(ScanSheetTest, BatchRowsMergeAndSplitAndModesKeepTheSplits)
{
    make();
    // The text decides where batch mode splits: "Seite 2 von 2" continues the page before it,
    // while "Rechnung 2" and "Brief" begin new documents. Four pages thus become three documents.
    const ScanPage a1 = page({QStringLiteral("Rechnung 1")}), a2 = page({QStringLiteral("Seite 2 von 2")}),
                   b = page({QStringLiteral("Rechnung 2")}), c = page({QStringLiteral("Brief")});
    controller->setPages({a1, a2, b, c});
    sheet->setMode(Mode::batch);
    EXPECT_EQ(rig.settings.value(QStringLiteral("scan.mode")).toString(), QStringLiteral("batch"));
    EXPECT_EQ(controller->source(), Source::feeder); // batch prefers the feeder when there is one
    const QList<QList<QUuid>> before {{a1.id, a2.id}, {b.id}, {c.id}};
    ASSERT_EQ(ids(sheet->documents()), before);
    EXPECT_EQ(finishText(), QStringLiteral("3\u00A0Dokumente prüfen"));

    auto rows = visible<BatchDocumentRow>(QStringLiteral("batchRow"));
    ASSERT_EQ(rows.size(), 3);
    // The first row has no merge button, a one-page document no scissors.
    EXPECT_TRUE(rows[0]->findChildren<QPushButton*>(QStringLiteral("mergeButton")).isEmpty());
    EXPECT_EQ(rows[0]->findChildren<QToolButton*>(QStringLiteral("splitButton")).size(), 1);
    EXPECT_TRUE(rows[1]->findChildren<QToolButton*>(QStringLiteral("splitButton")).isEmpty());

    // The merge button joins its own row to the one above, so pressing it on the second row adds b
    // to the document of a1 and a2.
    rows[1]->findChild<QPushButton*>(QStringLiteral("mergeButton"))->click();
    settle();
    EXPECT_EQ(ids(sheet->documents()), (QList<QList<QUuid>> {{a1.id, a2.id, b.id}, {c.id}}));
    rows = visible<BatchDocumentRow>(QStringLiteral("batchRow"));
    ASSERT_EQ(rows.size(), 2);
    // Split again at the former first page: the documents of before.
    rows[0]->findChildren<QToolButton*>(QStringLiteral("splitButton")).at(1)->click();
    settle();
    EXPECT_EQ(ids(sheet->documents()), before);
    EXPECT_EQ(sheet->overrides().value(b.id), true);

    // One document in single mode, the splits back in batch mode.
    sheet->split(c);
    sheet->merge(a2);
    sheet->setMode(Mode::single);
    EXPECT_EQ(finishText(), QStringLiteral("Fertig · 4\u00A0Seiten"));
    sheet->setMode(Mode::batch);
    EXPECT_EQ(ids(sheet->documents()), before);

    // A removed page takes its override along.
    sheet->remove(b);
    EXPECT_FALSE(sheet->overrides().contains(b.id));
}

TEST_F(ScanSheetTest, ModeIsRememberedAndAFlatbedOnlyScannerKeepsItsSource)
{
    // Written before make(), since the sheet reads its mode when it is built. An unknown stored
    // value behaves like none and gives single mode.
    rig.settings.setValue(QStringLiteral("scan.mode"), QStringLiteral("nonsense"));
    make(true, {Type::flatbed});
    EXPECT_EQ(sheet->mode(), Mode::single);
    child<QPushButton>(QStringLiteral("mode-1"))->click();
    EXPECT_EQ(sheet->mode(), Mode::batch);
    // Batch mode would prefer the feeder, but this scanner has just a flatbed, so the source must
    // not move to a unit that does not exist.
    EXPECT_EQ(controller->source(), Source::flatbed);
    EXPECT_EQ(child<QLabel>(QStringLiteral("sourceName"))->text(), QStringLiteral("Flachbett"));
    EXPECT_EQ(child<QLabel>(QStringLiteral("emptyDetail"))->text(),
        QStringLiteral("Kestrovalen trennt den Stapel in einzelne Dokumente. Du kannst das vor dem Sichern ändern."));

    // Closed with "Abbrechen" and opened again: no pages, the mode chosen last.
    controller->setPages({page()});
    child<QPushButton>(QStringLiteral("cancelButton"))->click();
    EXPECT_TRUE(controller->pages().isEmpty());
    // A second sheet over the same controller stands for opening it again. It takes the mode from
    // the settings, and it has to be shown because isVisible is false for children of a hidden
    // window.
    ScanSheet again(model.get(), controller.get());
    again.show();
    EXPECT_EQ(again.mode(), Mode::batch);
    EXPECT_TRUE(again.findChild<QWidget*>(QStringLiteral("emptyState"))->isVisible());
}

TEST_F(ScanSheetTest, AScannerThatFailsShowsTheErrorAndReconnects)
{
    make(false);
    device = std::make_shared<FakeDevice>(rig.scheduler, QStringLiteral("Scanner A"));
    // Set before the device is added, because adding it already sends the open request.
    device->openAnswer = FakeDevice::Answer::fail;
    browser->add(device);
    // Busy beside the status while it tries, not once it has given up.
    auto busy = [&] {
        for (const QProgressBar* bar : child<QWidget>(QStringLiteral("sourceBox"))->findChildren<QProgressBar*>()) {
            if (bar->isVisibleTo(sheet.get()))
                return true;
        }
        return false;
    };
    rig.scheduler.advance(1s);
    EXPECT_TRUE(busy());
    // The five waits between attempts add up to 1 + 2 + 4 + 8 + 16 = 31 s, and each refusal comes
    // quickly, so a minute is enough for the controller to give up.
    rig.scheduler.advance(60s);
    ASSERT_TRUE(controller->connectionFailed());
    EXPECT_FALSE(busy());
    auto* error = child<QLabel>(QStringLiteral("lastError"));
    EXPECT_TRUE(error->isVisibleTo(sheet.get()));
    EXPECT_EQ(error->text(), *controller->lastError());
    auto* reconnect = child<QPushButton>(QStringLiteral("reconnectButton"));
    ASSERT_TRUE(reconnect->isVisibleTo(sheet.get()));
    // The pages area says why "Scannen" is dim, and what to do.
    EXPECT_FALSE(child<QPushButton>(QStringLiteral("scanButton"))->isEnabled());
    EXPECT_EQ(child<QLabel>(QStringLiteral("emptyHeadline"))->text(), QStringLiteral("Keine Verbindung zum Scanner"));
    EXPECT_EQ(child<QLabel>(QStringLiteral("emptyDetail"))->text(),
        QStringLiteral("Drück „Erneut verbinden“, sobald er eingeschaltet ist."));
    // The count so far is remembered because the failed attempts are already in it; what matters
    // is that the button causes another one.
    const int opens = device->opens;
    device->openAnswer = FakeDevice::Answer::succeed;
    reconnect->click();
    rig.scheduler.advance(5s);
    EXPECT_GT(device->opens, opens);
    EXPECT_TRUE(controller->isReady());
    EXPECT_EQ(child<QLabel>(QStringLiteral("emptyHeadline"))->text(),
        QStringLiteral("Leg das Dokument auf das Glas und drück Scannen"));
    EXPECT_FALSE(reconnect->isVisibleTo(sheet.get()));
    EXPECT_FALSE(error->isVisibleTo(sheet.get()));
}

TEST_F(ScanSheetTest, FileInsteadClosesTheSheetBeforeThePanel)
{
    make();
    controller->setPages({page()});
    child<QPushButton>(QStringLiteral("fileInsteadButton"))->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(controller->pages().isEmpty());
    // The panel opens some time after the click, so the test waits for it. The flag checked next
    // was recorded inside openFiles, at the very moment of opening.
    waitUntil([&] { return dialogs.opened == 1; });
    EXPECT_FALSE(dialogs.sheetVisibleWhenOpened);
}

TEST_F(ScanSheetTest, FinishingHandsTheCountedDocumentsToTheModel)
{
    make();
    sheet->setMode(Mode::batch);
    controller->setPages({page({QStringLiteral("Rechnung 1")}), page({}, true), page({QStringLiteral("Rechnung 2")})});
    // Return presses the default button, which is the finish button once there are pages. This
    // also checks that the key does not start another scan.
    QTest::keyClick(sheet.get(), Qt::Key_Return);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(controller->pages().isEmpty());
    // The import runs on after the sheet has closed. Waiting for both conditions avoids looking
    // before it has begun or while a document is still missing. The blank page is left out, so
    // three pages give two drafts.
    waitUntil([&] { return model->pendingImports() == 0 && model->drafts().size() == 2; });
    EXPECT_TRUE(model->drafts()[0].document.title.endsWith(QStringLiteral("(1)")));
    EXPECT_TRUE(model->drafts()[1].document.title.endsWith(QStringLiteral("(2)")));
}

// The whole way on the SANE test scanner: a batch from the feeder, split at
// blank sheets, becomes one draft per document.
TEST(ScanSheetSane, ABatchFromTheFeederBecomesSeparateDrafts)
{
    ModelRig rig;
    QTemporaryDir dir;
    AppModel model(rig.services());
    SaneScannerPlatform::Options options;
    // Sheets 0..9: grid, grid, white, grid, white, grid, then white ones. The
    // test backend's feeder holds ten sheets and says so at the next start.
    // (Failing a read just after its start instead would cancel the
    // backend's reader thread while it starts up, and that reader can die
    // holding the allocator's lock.)
    options.sheetOptions = [](int sheet) {
        const bool white = sheet == 2 || sheet == 4 || sheet > 5;
        return QList<std::pair<QByteArray, QByteArray>> {
            {"test-picture", white ? QByteArray("Solid white") : QByteArray("Grid")}};
    };
    ScannerController::Services services;
    services.browser = std::make_unique<SaneScannerPlatform>(rig.scheduler, std::move(options));
    services.scheduler = &rig.scheduler;
    services.clock = &rig.clock;
    services.settings = &rig.settings;
    services.temporaryRoot = dir.path();
    ScannerController controller(std::move(services));
    ScanSheet sheet(&model, &controller);
    sheet.show();
    // The backend answers in its own time, so this test waits for states to be reached instead of
    // moving the clock by fixed steps.
    waitUntil([&] { return controller.isReady(); });

    // The test backend offers two scanners of one name; the list tells them apart.
    waitUntil([&] { return controller.scanners().size() == 2; });
    QStringList rows;
    for (ScannerRow* row : sheet.findChildren<ScannerRow*>(QStringLiteral("scannerRow"))) {
        if (row->isVisibleTo(&sheet))
            rows << row->text();
    }
    // Sorted so that the check does not depend on the order in which the rows are found.
    rows.sort();
    EXPECT_EQ(rows, (QStringList {QStringLiteral("Noname frontend-tester (test:0)"),
                        QStringLiteral("Noname frontend-tester (test:1)")}));

    sheet.findChild<QPushButton*>(QStringLiteral("mode-1"))->click();
    // Batch mode moves the source to the feeder, and the switch has to be answered by the scanner.
    // A scan requested before that would be ignored because the controller is not ready.
    waitUntil([&] { return controller.isReady() && controller.source() == Source::feeder; });
    sheet.findChild<QPushButton*>(QStringLiteral("color-1"))->click();
    auto* resolution = sheet.findChild<QComboBox*>(QStringLiteral("resolutionPicker"));
    Q_EMIT resolution->activated(0);
    auto* scan = sheet.findChild<QPushButton*>(QStringLiteral("scanButton"));
    EXPECT_EQ(scan->text(), QStringLiteral("Einzug scannen"));
    scan->click();
    // The scan can end while its last pages are still being read, so both conditions are needed
    // before pages are counted.
    waitUntil([&] { return !controller.isScanning() && controller.processing() == 0; });
    ASSERT_EQ(controller.lastError(), std::nullopt);
    ASSERT_EQ(controller.pages().size(), 10);
    // White are sheets 2, 4, 6, 7, 8 and 9, which makes six skipped. Sheets 0, 1, 3 and 5 remain
    // and give four documents of one page each; 0 and 1 are separated too, although no blank sheet
    // lies between them.
    EXPECT_EQ(sheet.skipped().size(), 6);
    auto* finish = sheet.findChild<QPushButton*>(QStringLiteral("finishButton"));
    EXPECT_EQ(finish->text(), QStringLiteral("4\u00A0Dokumente prüfen"));

    finish->click();
    EXPECT_FALSE(sheet.isVisible());
    waitUntil([&] { return model.pendingImports() == 0 && model.drafts().size() == 4; });
    for (const ImportDraft& draft : model.drafts()) {
        EXPECT_FALSE(draft.pdf.isEmpty());
        EXPECT_EQ(draft.pages.size(), 1);
    }
    // Ends the session while the sheet, the model and the rig are all still alive.
    controller.stop();
}

} // namespace
