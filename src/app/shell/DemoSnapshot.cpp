/*
 * Takes a series of pictures of the demo application and saves them as PNG files. A Series object
 * keeps a queue of steps; each step receives a callback and calls it when its work is done, which
 * makes advance() schedule the following step. A step either changes the model and captures the
 * main window, or builds a view of its own, captures it and deletes it. The archive step adds
 * further steps to the queue and therefore has to stay the last one queued by start(). Once the
 * queue is empty, the quit callback runs and the object deletes itself.
 */
#include "app/shell/DemoSnapshot.h"

#include "app/detail/DocumentInspector.h"
#include "app/look/ServerStatsRow.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/model/Demo.h"
#include "app/platform/Clock.h"
#include "app/platform/Scheduler.h"
#include "app/scan/SaneScannerPlatform.h"
#include "app/scan/ScanSheet.h"
#include "app/scan/ScannerController.h"
#include "app/share/ArchiveViews.h"
#include "app/share/MoveServerSheet.h"
#include "app/share/ShareSheet.h"

#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/network/ServerStats.h"
#include "kit/reader/Reader.h"
#include "kit/storage/Archive.h"
#include "kit/storage/ArchiveWriter.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QMainWindow>
#include <QPointer>
#include <QScrollArea>
#include <QSettings>
#include <QUuid>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>

namespace kestrovalen::Demo {

namespace {

using namespace std::chrono_literals;

// The delays between a change or a show() and the capture. No step is told when a view is ready,
// so one that needs longer is captured in whatever state it has reached.
constexpr std::chrono::milliseconds windowWait = 2500ms;
constexpr std::chrono::milliseconds scanStackWait = 2000ms;
constexpr std::chrono::milliseconds archiveWait = 1000ms;

// The published totals of a busy server, for its statistics row.
constexpr QByteArrayView demoServerStats = R"({"accounts":1284,"documents":53120,"usedBytes":91000000000,)"
                                           R"("onlineSince":"2025-03-01T00:00:00Z","availability":0.9991})";

// Used both for the resolution stored in the PNG and for the one passed to Reader::scan, so the
// two agree.
constexpr double scanStackDpi = 150;
// The text lines of each page, in stack order. The fourth entry is an empty list: a page without
// lines between the November payslip and the invoice.
const QList<QStringList> scanStackPages = {
    {QStringLiteral("Musterwerk GmbH"), QStringLiteral("Abrechnung der Brutto/Netto-Bezüge Oktober 2026"),
     QStringLiteral("Gesamt-Brutto 4.250,00"), QStringLiteral("Seite 1 von 2")},
    {QStringLiteral("Netto-Verdienst 2.700,44"), QStringLiteral("Auszahlungsbetrag 2.700,44"),
     QStringLiteral("Seite 2 von 2")},
    {QStringLiteral("Musterwerk GmbH"), QStringLiteral("Abrechnung der Brutto/Netto-Bezüge November 2026"),
     QStringLiteral("Gesamt-Brutto 4.250,00")},
    {},
    {QStringLiteral("Stadtwerke Beispielstadt"), QStringLiteral("Rechnung Nr. 2026-1188"),
     QStringLiteral("Rechnungsdatum 03.11.2026"), QStringLiteral("Rechnungsbetrag 84,20")},
};

// Writes the widget's picture as NAME.png, replacing a file of that name;
// a failure leaves that one picture out.
void capture(QWidget* widget, const QString& folder, const QString& name)
{
    // Null arrives when no window is visible, or when a shown view was destroyed during its wait.
    if (!widget)
        return;
    // grab() has the widget paint itself into a pixmap and does not read the screen, so it also
    // works for a covered window or one that is kept off the screen.
    const QPixmap picture = widget->grab();
    if (picture.isNull())
        return;
    (void)picture.save(QDir(folder).filePath(name + QStringLiteral(".png")), "PNG");
}

// The application's main window: the first visible one, main windows first.
QWidget* applicationWindow()
{
    // Remembers the first visible window that is not a main window. It is returned only after the
    // whole list has been searched, so a dialog listed earlier does not win over the main window.
    // With nothing visible the result is null.
    QWidget* any = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible() || !widget->isWindow())
            continue;
        if (qobject_cast<QMainWindow*>(widget))
            return widget;
        if (!any)
            any = widget;
    }
    return any;
}

// A view drawn in a window of its own that never shows: at its preferred size.
void render(QWidget* view, const QString& folder, const QString& name)
{
    // Takes ownership: the view and its children are deleted on return, so callers pass a new
    // widget and keep no pointer to it.
    std::unique_ptr<QWidget> owner(view);
    // Has to be set before show(), which would otherwise open a real window. The widget still
    // counts as shown, so it gets its layout and show events, and processEvents() delivers those
    // that are pending before the capture.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->adjustSize();
    view->show();
    QCoreApplication::processEvents();
    capture(view, folder, name);
}

// One run of the series: a queue of steps, each calling `next` when done.
class Series : public QObject {
public:
    // The model is the parent, so a series that is still running is deleted along with it.
    Series(AppModel& model, QString folder, SnapshotServices services)
        : QObject(&model)
        , m_model(&model)
        , m_folder(std::move(folder))
        , m_services(std::move(services))
    {
        if (m_services.temporaryFolder.isEmpty())
            m_services.temporaryFolder = QDir::tempPath();
    }

    void start()
    {
        // Saving a picture creates no folders, so the target and its missing parents are made
        // first.
        QDir().mkpath(m_folder);
        // The series shows the window at the size it opens with on a desktop,
        // whatever screen it runs on.
        if (auto* window = qobject_cast<QMainWindow*>(applicationWindow()))
            window->resize(1240, 800);
        // These calls only fill the queue; nothing is captured before advance() at the end. The
        // steps run in the order queued, not in the order of the numbers in their names:
        // "5-scan-stack" follows "7-share".
        windowShot(QStringLiteral("1-overview"), [](AppModel& m) { m.setSelection(SidebarItem::overview()); });
        windowShot(QStringLiteral("2-payslips"),
                   [](AppModel& m) { m.setSelection(SidebarItem::ofKind(DocumentKind::payslip)); });
        windowShot(QStringLiteral("3-library"), [](AppModel& m) { m.setSelection(SidebarItem::all()); });
        windowShot(QStringLiteral("4-onboarding"), [](AppModel& m) { m.showOnboarding(); });
        documentShot(QStringLiteral("5-tax-certificate"), QStringLiteral("Lohnsteuerbescheinigung"));
        documentShot(QStringLiteral("6-contract"), QStringLiteral("Arbeitsvertrag Musterwerk"));
        // shareShot() is finished when it returns, so this step continues at once. The two steps
        // after it end later and pass the callback on.
        then([this](auto next) {
            shareShot();
            next();
        });
        then([this](auto next) { scanStack(next); });
        then([this](auto next) { archive(next); });
        advance();
    }

private:
    using Next = std::function<void()>;
    using Step = std::function<void(Next)>;

    void then(Step step) { m_steps.push_back(std::move(step)); }

    void advance()
    {
        if (m_steps.empty()) {
            if (m_services.quit)
                m_services.quit();
            // Deferred, since advance() can be running inside a callback of this very object.
            deleteLater();
            return;
        }
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        // Each step begins from the event loop, so the windows draw in between.
        m_services.scheduler->after(0ms, this, [this, step = std::move(step)] {
            // Each step has to call this exactly once. Without the call the series stops there and
            // quit never runs; a second call would start another step while one is still waiting.
            step([this] { advance(); });
        });
    }

    void wait(std::chrono::milliseconds delay, Next next)
    {
        m_services.scheduler->after(delay, this, std::move(next));
    }

    void windowShot(const QString& name, std::function<void(AppModel&)> change)
    {
        // The change is not undone, so each picture builds on the model state the previous step
        // left. The window is looked up after the wait, which avoids holding a pointer across it.
        then([this, name, change](Next next) {
            change(*m_model);
            wait(windowWait, [this, name, next] {
                capture(applicationWindow(), m_folder, name);
                next();
            });
        });
    }

    void documentShot(const QString& name, const QString& prefix)
    {
        // The first document whose title starts with the prefix is captured. If none matches, that
        // picture is missing but the series goes on.
        then([this, name, prefix](Next next) {
            for (const Document& document : m_model->documents()) {
                if (!document.title.startsWith(prefix))
                    continue;
                auto* scroll = new QScrollArea;
                scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                scroll->setWidgetResizable(true);
                auto* inset = new QWidget;
                auto* column = new QVBoxLayout(inset);
                column->setContentsMargins(22, 22, 22, 22);
                // Edits made here reach no stored document.
                auto* inspector = new DocumentInspector(m_model, [](const QUuid&) {}, [](Document) {}, inset);
                inspector->setDocument(document);
                column->addWidget(inspector);
                scroll->setWidget(inset);
                // A fixed size withstands the adjustSize() in render(), which would otherwise pick
                // the preferred size.
                scroll->setFixedSize(440, 1100);
                render(scroll, m_folder, name);
                break;
            }
            next();
        });
    }

    void shareShot()
    {
        QList<QUuid> payslips;
        for (const Document& document : m_model->documents())
            if (document.kind == DocumentKind::payslip)
                payslips.append(document.id);
        // With five payslips the start is 2, giving indexes 2, 3 and 4; with two, the lower bound
        // of 0 takes both.
        const QList<QUuid> lastThree = payslips.mid(std::max<qsizetype>(0, payslips.size() - 3));
        render(new ShareSheet(m_model, QSet<QUuid>(lastThree.begin(), lastThree.end())), m_folder,
               QStringLiteral("7-share"));
    }

    // A window of a fixed size, shown for a while before its capture.
    void shownShot(QWidget* view, QSize size, std::chrono::milliseconds delay, const QString& name, Next next)
    {
        // If the view is destroyed during the wait, this becomes null: the capture is skipped, the
        // delete does nothing and the series still continues.
        QPointer<QWidget> window(view);
        view->resize(size);
        view->show();
        wait(delay, [this, window, name, next] {
            capture(window, m_folder, name);
            delete window.data();
            next();
        });
    }

    void scanStack(Next next)
    {
        // Drawn and processed off the GUI thread, and read by a reader, as a scanner's pages are.
        auto pages = QtConcurrent::run([] {
            QList<ScanPage> processed;
            for (const QStringList& lines : scanStackPages) {
                // The file says its resolution, as a scanner's does.
                QImage sheet = demoSheet(lines);
                // PNG stores dots per metre: 150 / 0.0254 is about 5905.5, rounded to 5906.
                sheet.setDotsPerMeterX(int(std::lround(scanStackDpi / 0.0254)));
                sheet.setDotsPerMeterY(sheet.dotsPerMeterX());
                // The reader is given encoded image bytes, so the page is written to memory as a
                // PNG first.
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                if (!sheet.save(&buffer, "PNG"))
                    continue;
                // Caught for each page, because an exception leaving the lambda would fail the
                // whole future and lose the other pages too.
                try {
                    processed.append(Reader::scan(png, scanStackDpi, ReaderLimits {}));
                } catch (...) {
                    // A page that does not process is missing from the stack.
                }
            }
            return processed;
        });
        continueLater(pages, this, [this, next](const QList<ScanPage>& processed) {
            ScannerController::Services services;
            services.browser = std::make_unique<SaneScannerPlatform>(*m_services.scheduler);
            services.scheduler = m_services.scheduler;
            services.clock = m_model->services().clock;
            services.settings = m_services.settings;
            // Kept in a member because the sheet receives only a raw pointer. The controller has
            // to outlive the sheet, which is deleted after its capture.
            m_scanner = std::make_unique<ScannerController>(std::move(services));
            m_scanner->setPages(processed);
            QSettings* settings = m_services.settings;
            // An invalid value means the key was not set. The mode is switched before the sheet is
            // built and put back after it is deleted; a key that was absent is removed again, so
            // no explicit value stays behind.
            const QVariant before = settings ? settings->value(QStringLiteral("scan.mode")) : QVariant();
            if (settings)
                settings->setValue(QStringLiteral("scan.mode"), QStringLiteral("batch"));
            shownShot(new ScanSheet(m_model, m_scanner.get()), QSize(1080, 720), scanStackWait, QStringLiteral("5-scan-stack"),
                      [this, settings, before, next] {
                          if (settings) {
                              if (before.isValid())
                                  settings->setValue(QStringLiteral("scan.mode"), before);
                              else
                                  settings->remove(QStringLiteral("scan.mode"));
                          }
                          next();
                      });
        });
    }

    void archive(Next next)
    {
        // The fresh UUID keeps the file apart from others in the folder, such as one from a second
        // run.
        const QString path = QDir(m_services.temporaryFolder)
                                 .filePath(QStringLiteral("demo-%1.kestrovalen")
                                               .arg(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()));
        // Filled only on success. The error path below returns early, so the later dereference
        // always finds a value.
        std::optional<Archive::Header> header;
        try {
            // A finished, empty archive of some other account announcing 23 documents.
            const RecoveryKey key;
            const AccountKeys keys(key);
            ArchiveWriter writer(path, keys, 23);
            writer.finish();
            header = Archive::header(path);
        } catch (const std::exception& error) {
            const QString line = QStringLiteral("archive snapshot: ") + QString::fromUtf8(error.what());
            if (m_services.report)
                m_services.report(line);
            else
                std::fprintf(stderr, "%s\n", line.toUtf8().constData());
            // The writer is already destroyed here, and whatever it left on disk is removed.
            // Calling next() lets the series end normally, without the pictures of this step.
            QFile::remove(path);
            next();
            return;
        }
        struct Shot {
            QString name;
            QSize size;
            // A function and not a widget, so each view is built only when its own step runs.
            std::function<QWidget*()> view;
        };
        AppModel* model = m_model;
        const AppModel::ForeignArchive foreign {QUuid::createUuid(), path, *header};
        const QList<Shot> shots = {
            {QStringLiteral("6-archive-key"), QSize(520, 330),
             [model, foreign] { return new ForeignArchiveSheet(model, foreign); }},
            {QStringLiteral("8-server-stats"), QSize(520, 110),
             [model] {
                 auto* inset = new QWidget;
                 auto* column = new QVBoxLayout(inset);
                 column->setContentsMargins(20, 20, 20, 20);
                 column->addWidget(new ServerStatsRow(ServerStats::fromJson(demoServerStats), model->services().clock->now(), inset));
                 return inset;
             }},
            {QStringLiteral("9-move-server"), QSize(520, 260), [model] { return new MoveServerSheet(model); }},
            {QStringLiteral("7-archive-progress"), QSize(700, 420),
             [] {
                 // Nine of the same 23 documents that the demo archive announces.
                 return new ArchiveProgressOverlay(
                     AppModel::ArchiveProgress {QStringLiteral("Archiv wird importiert …"), 9, 23});
             }},
        };
        // Queued before next() is called, because advance() ends the series when it finds the
        // queue empty. Each step copies its shot, as the list is gone once this method returns.
        for (const Shot& shot : shots)
            then([this, shot](Next step) { shownShot(shot.view(), shot.size, archiveWait, shot.name, step); });
        // The demo archive exists only while its views are shown.
        then([path](Next step) {
            QFile::remove(path);
            step();
        });
        next();
    }

    AppModel* m_model;
    QString m_folder;
    SnapshotServices m_services;
    std::deque<Step> m_steps;
    std::unique_ptr<ScannerController> m_scanner;
};

} // namespace

QStringList snapshotNames()
{
    // Listed in the order the steps run; a picture added to or renamed in the series has to be
    // changed here as well.
    return {QStringLiteral("1-overview"),        QStringLiteral("2-payslips"),     QStringLiteral("3-library"),
            QStringLiteral("4-onboarding"),      QStringLiteral("5-tax-certificate"), QStringLiteral("6-contract"),
            QStringLiteral("7-share"),           QStringLiteral("5-scan-stack"),   QStringLiteral("6-archive-key"),
            QStringLiteral("8-server-stats"),    QStringLiteral("9-move-server"),  QStringLiteral("7-archive-progress")};
}

// Returns before any picture is taken; the end is reported through the quit callback, if there is
// one. The scheduler is required, since every step is started through it.
void snapshot(AppModel& model, const QString& folder, SnapshotServices services)
{
    (new Series(model, folder, std::move(services)))->start();
}

} // namespace kestrovalen::Demo
