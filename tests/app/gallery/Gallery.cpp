#include "Gallery.h"

#include "app/look/AuroraBackground.h"
#include "app/shell/MainView.h"
#include "app/shell/MainWindow.h"
#include "app/settings/SettingsView.h"

#include "support/RecognitionFixtures.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QHash>
#include <QMainWindow>
#include <QStackedWidget>
#include <QPointer>
#include <QTimeZone>

namespace kestrovalen::gallery {

namespace {

const char* const focusProperty = "galleryFocus";

QList<Page>& registered()
{
    static QList<Page> all;
    return all;
}

QHash<const QWidget*, std::function<bool()>>& settling()
{
    static QHash<const QWidget*, std::function<bool()>> waits;
    return waits;
}

} // namespace

int addPage(Page page)
{
    registered().append(std::move(page));
    return int(registered().size());
}

const QList<Page>& pages()
{
    return registered();
}

QDateTime galleryNow()
{
    return QDateTime(QDate(2026, 5, 15), QTime(10, 30), QTimeZone("Europe/Berlin"));
}

namespace {

void startDemo(Stage& stage, QList<Document> documents, const std::function<void(AppServices&)>& adjust = {})
{
    AppServices services = stage.rig.services();
    services.demo.active = true;
    services.demo.documents = [documents] { return documents; };
    if (adjust)
        adjust(services);
    stage.model = std::make_unique<AppModel>(services);
    stage.model->start();
}

} // namespace

std::unique_ptr<Stage> demoStage(QList<Document> documents)
{
    auto stage = std::make_unique<Stage>();
    stage->rig.clock.set(galleryNow());
    startDemo(*stage, std::move(documents));
    return stage;
}

void readBehindSlowFile(Stage& stage, const QStringList& letters, const QStringList& slow)
{
    startDemo(stage, stage.model->documents(), [](AppServices& services) {
        services.imports.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    });
    static QTemporaryDir files;
    const auto written = [](const QString& name, const QByteArray& bytes) {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write a gallery file");
        return file.fileName();
    };
    QStringList paths;
    for (const QString& name : slow)
        paths << written(name, "READER-HANG");
    for (const QString& title : letters) {
        paths << written(title + QStringLiteral(".pdf"),
            test::textPdf({{QStringLiteral("Stadtwerke Elbtal"), title, QStringLiteral("Rechnung Nr 4711"),
                QStringLiteral("Rechnungsbetrag 96,20 EUR"), QStringLiteral("Zahlbar bis 30.05.2026")}}));
    }
    stage.model->importFiles(paths);
    // The slow files take long, and the letters are read beside them; they
    // wait a moment for the files before them, then come without them.
    stage.rig.scheduler.advance(std::chrono::seconds(2));
    test::waitUntil([&] {
        return stage.model->filesBeingRead() == slow && stage.model->pendingImports() == slow.size() + letters.size();
    });
    stage.rig.scheduler.advance(std::chrono::seconds(1));
}

void focusWhenShown(QWidget* widget, QWidget* target)
{
    widget->setProperty(focusProperty, QVariant::fromValue(QPointer<QWidget>(target)));
}

void settleWhenShown(QWidget* widget, std::function<bool()> settled)
{
    settling().insert(widget, std::move(settled));
    QObject::connect(widget, &QObject::destroyed, [widget] { settling().remove(widget); });
}

Shown show(const Page& page, bool offscreenOnly)
{
    return show(page, offscreenOnly, page.size);
}

Shown show(const Page& page, bool offscreenOnly, const QSize& size)
{
    Shown shown;
    shown.stage = demoStage(page.emptyArchive ? QList<Document> {} : demoDocuments());
    shown.widget.reset(page.build(*shown.stage));
    const QPointer<QWidget> focus = shown.widget->property(focusProperty).value<QPointer<QWidget>>();
    // Only a window on the (offscreen) screen becomes active and shows focus.
    if (offscreenOnly && !focus)
        shown.widget->setAttribute(Qt::WA_DontShowOnScreen);
    if (size.isValid())
        shown.widget->resize(size);
    shown.widget->show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    if (focus) {
        shown.widget->activateWindow();
        QCoreApplication::processEvents();
        focus->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    if (const std::function<bool()> settled = settling().value(shown.widget.get()))
        test::waitUntil(settled);
    return shown;
}

QSize windowMinimum()
{
    return {980, 640};
}

namespace {

// The main window and its content column beside the sidebar, at `size`, or
// at the size the window opens with on the current screen.
struct WindowSizes {
    QSize window;
    QSize column;
};

WindowSizes mainWindowAt(const QSize& size)
{
    auto stage = demoStage({});
    MainWindow window(stage->model.get());
    window.setAttribute(Qt::WA_DontShowOnScreen);
    if (size.isValid())
        window.resize(size);
    window.show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    auto* navigation = window.findChild<QStackedWidget*>(QStringLiteral("navigation"));
    return {window.size(), navigation ? navigation->size() : window.size()};
}

QSize columnAtWindowMinimum()
{
    static const QSize column = mainWindowAt(windowMinimum()).column;
    return column;
}

// A page the window shows: one of its own screens (the main view, or a
// screen on the aurora background), which take the whole window, else a
// page of its content column.
bool isWindowScreen(const QWidget* built)
{
    return qobject_cast<const QMainWindow*>(built) || qobject_cast<const MainView*>(built)
        || qobject_cast<const AuroraBackground*>(built) || built->findChild<const AuroraBackground*>();
}

} // namespace

QList<QSize> checkedSizes(const Page& page, const QWidget* built)
{
    // Sheets and settings have the one size they open with.
    if (page.size != QSize(1240, 800))
        return {page.size};
    // The window's screens shrink with it; the pages of its content column
    // shrink to what the column has beside the sidebar.
    return {page.size, isWindowScreen(built) ? windowMinimum() : columnAtWindowMinimum()};
}

std::optional<QSize> onScreen(const Page& page)
{
    const Shown shown = show(page, true, QSize());
    const QWidget* built = shown.widget.get();
    if (qobject_cast<const QDialog*>(built) || qobject_cast<const QMainWindow*>(built)
        || qobject_cast<const SettingsView*>(built))
        return QSize();
    if (page.size != QSize(1240, 800))
        return std::nullopt;
    // Measured once for each screen the pictures are taken on.
    static QHash<QSize, WindowSizes> opened;
    const QSize screen = QGuiApplication::primaryScreen()->size();
    if (!opened.contains(screen))
        opened.insert(screen, mainWindowAt(QSize()));
    const WindowSizes sizes = opened.value(screen);
    return isWindowScreen(built) ? sizes.window : sizes.column;
}

} // namespace kestrovalen::gallery
