// The library with 10,000 documents.
//
// BM_SearchKeystroke: one keystroke in the search field as the window handles
// it (the model's filtered list, the library's count line and grid model, and
// a repaint of the visible cards), beside the bare Document::matches loop over
// the same documents with the same texts. "keystroke_ms" is the mean,
// "worst_keystroke_ms" the slowest one (goal: within a frame, 16 ms, on two
// cores) and "over_16ms" how many took longer; "worst_keystroke_cpu_ms" is
// the most processor time one keystroke took on the GUI thread, which a busy
// machine's preemptions do not add to. "ratio_vs_matches" is the keystrokes'
// time over the bare loop's.
//
// BM_ScrollEndToEnd: the grid scrolled from top to bottom a screen at a time,
// each screen painted. "paints_per_screen" is how many cards the delegate drew
// per screen (goal: about the cards one screen holds, never the whole list).
#include "Owner.h"
#include "WidgetApplication.h"
#include "app/library/DocumentGrid.h"
#include "app/library/LibraryView.h"
#include "app/model/AppModel.h"
#include "app/platform/Authenticator.h"
#include "app/platform/Clock.h"
#include "app/platform/Scheduler.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPromise>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>

using namespace kestrovalen;

namespace {

constexpr int kDocuments = 10000;

// A household's archive grown large: payslips, invoices, contracts and
// letters from forty senders over twenty-five years, each with some text.
QList<Document> manyDocuments()
{
    static const QList<DocumentKind> kinds {DocumentKind::payslip, DocumentKind::invoice, DocumentKind::contract,
                                            DocumentKind::insurance, DocumentKind::tax, DocumentKind::other};
    static const QStringList words {QStringLiteral("Rechnung"), QStringLiteral("Lohnabrechnung"), QStringLiteral("Vertrag"),
                                    QStringLiteral("Beitrag"), QStringLiteral("Bescheid"), QStringLiteral("Mitteilung")};
    QList<Document> documents;
    documents.reserve(kDocuments);
    const QTimeZone berlin("Europe/Berlin");
    for (int i = 0; i < kDocuments; ++i) {
        Document d;
        d.id = QUuid::createUuid();
        d.kind = kinds.at(i % kinds.size());
        d.title = words.at(i % words.size()) + QStringLiteral(" %1").arg(i);
        d.issuer = QStringLiteral("Absender Nummer %1 GmbH").arg(i % 40);
        d.date = QDateTime(QDate(2000 + i % 25, 1 + i % 12, 1 + i % 28), QTime(12, 0), berlin);
        d.createdAt = QDateTime(QDate(2001, 1, 1), QTime(12, 0), berlin).addSecs(i * 3600);
        d.modifiedAt = d.createdAt;
        d.notes = i % 7 == 0 ? QStringLiteral("Für die Steuererklärung") : QString();
        d.text = QStringLiteral("Sehr geehrte Damen und Herren, anbei erhalten Sie Ihre Unterlagen Nummer %1 "
                                "für den Zeitraum %2. Mit freundlichen Grüßen")
                     .arg(i)
                     .arg(2000 + i % 25);
        if (d.kind == DocumentKind::payslip)
            d.fields.insert(QStringLiteral("net"), Field {FieldValue::money(250000 + i), FieldSource::extracted, std::nullopt});
        if (i % 11 == 0)
            d.tags << QStringLiteral("wohnung");
        documents << d;
    }
    return documents;
}

// A library window on a started demo-mode model holding the documents.
struct Library {
    SystemClock clock;
    TimerScheduler scheduler;
    bench::Owner owner;
    QTemporaryDir folder;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<LibraryView> view;
    QList<Document> documents;

    Library()
        : documents(manyDocuments())
    {
        bench::ensureWidgetApplication("bench_library");
        settings = std::make_unique<QSettings>(folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        AppServices services;
        services.clock = &clock;
        services.scheduler = &scheduler;
        services.authenticator = &owner;
        services.settings = settings.get();
        services.demo.active = true;
        const QList<Document> shown = documents;
        services.demo.documents = [shown] { return shown; };
        model = std::make_unique<AppModel>(services);
        model->start();
        while (model->phase() != AppModel::Phase::ready)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        model->setSelection(SidebarItem::all());
        view = std::make_unique<LibraryView>(model.get(), QStringLiteral("Alle Dokumente"), std::nullopt, OpenDocument {});
        view->resize(1240, 800);
        view->show();
        settle();
    }

    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    DocumentGrid* grid() const { return view->grid(); }
};

qint64 threadCpuNs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What a user types, one keystroke after another, then deletes again.
QStringList keystrokes()
{
    const QString word = QStringLiteral("rechnung 2019");
    QStringList texts;
    for (int n = 1; n <= word.size(); ++n)
        texts << word.left(n);
    for (int n = word.size() - 1; n >= 0; --n)
        texts << word.left(n);
    return texts;
}

void BM_SearchKeystroke(benchmark::State& state)
{
    Library library;
    const QStringList texts = keystrokes();
    qint64 modelNs = 0;
    qint64 bareNs = 0;
    qint64 keystrokeCount = 0;
    qint64 worstNs = 0;
    qint64 worstCpuNs = 0;
    qint64 overFrame = 0;
    qsizetype hits = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        for (const QString& text : texts) {
            const qint64 cpuBefore = threadCpuNs();
            timer.start();
            library.model->setSearch(text);
            library.grid()->viewport()->repaint();
            const qint64 keystrokeNs = timer.nsecsElapsed();
            worstCpuNs = std::max(worstCpuNs, threadCpuNs() - cpuBefore);
            modelNs += keystrokeNs;
            worstNs = std::max(worstNs, keystrokeNs);
            overFrame += keystrokeNs > 16'000'000 ? 1 : 0;

            timer.start();
            QList<Document> found;
            for (const Document& document : std::as_const(library.documents)) {
                if (document.matches(text))
                    found << document;
            }
            bareNs += timer.nsecsElapsed();
            benchmark::DoNotOptimize(found);
            hits += found.size();
            ++keystrokeCount;
        }
    }
    state.counters["keystroke_ms"] = double(modelNs) / 1e6 / double(keystrokeCount);
    state.counters["worst_keystroke_ms"] = double(worstNs) / 1e6;
    state.counters["worst_keystroke_cpu_ms"] = double(worstCpuNs) / 1e6;
    state.counters["over_16ms"] = double(overFrame);
    state.counters["matches_ms"] = double(bareNs) / 1e6 / double(keystrokeCount);
    state.counters["ratio_vs_matches"] = double(modelNs) / double(std::max<qint64>(1, bareNs));
    state.counters["hits"] = double(hits) / double(keystrokeCount);
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(3);

// Where a keystroke's time goes: the model's filtered list, the grid's list
// model, and the repaint.
void BM_KeystrokeParts(benchmark::State& state)
{
    Library library;
    const QStringList texts = keystrokes();
    qint64 filterNs = 0;
    qint64 gridNs = 0;
    qint64 paintNs = 0;
    qint64 count = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        for (const QString& text : texts) {
            library.model->setSearch(text);
            timer.start();
            QList<qsizetype> shown = library.model->visiblePositions();
            filterNs += timer.nsecsElapsed();
            timer.start();
            library.grid()->showPositions(std::move(shown));
            gridNs += timer.nsecsElapsed();
            timer.start();
            library.grid()->viewport()->repaint();
            paintNs += timer.nsecsElapsed();
            ++count;
        }
    }
    state.counters["filter_ms"] = double(filterNs) / 1e6 / double(count);
    state.counters["grid_ms"] = double(gridNs) / 1e6 / double(count);
    state.counters["paint_ms"] = double(paintNs) / 1e6 / double(count);
}
BENCHMARK(BM_KeystrokeParts)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ScrollEndToEnd(benchmark::State& state)
{
    Library library;
    DocumentGrid* grid = library.grid();
    QScrollBar* bar = grid->verticalScrollBar();
    qint64 screens = 0;
    qint64 paints = 0;
    qint64 widest = 0;
    for (auto _ : state) {
        bar->setValue(0);
        Library::settle();
        grid->delegate()->resetPaints();
        for (int position = 0;; position += bar->pageStep()) {
            bar->setValue(std::min(position, bar->maximum()));
            const qint64 before = grid->delegate()->paints();
            grid->viewport()->repaint();
            widest = std::max(widest, grid->delegate()->paints() - before);
            ++screens;
            if (position >= bar->maximum())
                break;
        }
        paints += grid->delegate()->paints();
    }
    state.counters["screens"] = double(screens) / double(state.iterations());
    state.counters["paints_per_screen"] = double(paints) / double(std::max<qint64>(1, screens));
    state.counters["most_paints_in_one_screen"] = double(widest);
    state.counters["documents"] = double(grid->listModel()->rowCount());
}
BENCHMARK(BM_ScrollEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
