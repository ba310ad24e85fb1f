// The document view, whose pages reader processes draw (run it inside
// scripts/test-env). A heartbeat ticks on the GUI thread every millisecond;
// a gap between two ticks is a stall.
//
// BM_ViewScrollsAScan: twelve pages scanned at 300 dpi, opened and scrolled
// from top to bottom a screen at a time, each screen waited for until its
// pages are drawn. "first_page_ms" is the time from opening until the first
// page shows, "longest_stall_ms" the longest stall (goal: at most 100 on a
// busy machine, a frame or two on a quiet one) and "longest_busy_ms" the most
// CPU time the GUI thread itself spent between two ticks, the part of a
// stall that is work; "longest_held_ms" adds what it spent blocked, less
// any wait for a core.
//
// BM_ViewShowsACostlyPage: a page of text and one of 20,000 translucent
// shapes, as expensive to draw as a heavy shading. "costly_page_ms" is the
// time until the second page shows (or gives up at its deadline), with the
// same stall counters.
#include "GuiApplication.h"
#include "../tests/support/Heartbeat.h"
#include "WidgetApplication.h"

#include "app/look/PDFKitView.h"

#include "../tests/support/RecognitionFixtures.h"

#include <QRandomGenerator>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <functional>

using namespace kestrovalen;

namespace {

bool settled(const PDFKitView& view, qsizetype index)
{
    return view.pageState(index) != PDFKitView::PageState::pending;
}

bool screenDrawn(const PDFKitView& view)
{
    for (qsizetype index = 0; index < view.pageCount(); ++index)
        if (view.pageRect(index).intersects(view.viewport()->rect()) && !settled(view, index))
            return false;
    return true;
}

QByteArray stream(const QByteArray& content)
{
    return "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

QByteArray costlyPdf()
{
    QByteArray content = "/Shade gs\n";
    QRandomGenerator random(7);
    for (int shape = 0; shape < 20'000; ++shape) {
        const auto at = [&](int range) { return QByteArray::number(random.bounded(range)); };
        content += QByteArray::number(random.bounded(100) / 100.0) + ' ' + QByteArray::number(random.bounded(100) / 100.0)
            + ' ' + QByteArray::number(random.bounded(100) / 100.0) + " rg " + at(595) + ' ' + at(842) + " m " + at(595)
            + ' ' + at(842) + ' ' + at(595) + ' ' + at(842) + ' ' + at(595) + ' ' + at(842) + " c " + at(595) + ' '
            + at(842) + " l h f\n";
    }
    return test::objectsPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 7 0 R >> >> "
        "/Contents 8 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /ExtGState << /Shade 5 0 R >> >> "
        "/Contents 6 0 R >>",
        "<< /Type /ExtGState /ca 0.4 >>", stream(content), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        stream("BT /F1 24 Tf 72 760 Td (Seite eins) Tj ET")});
}

// The view of `pdf` at a window's size, opened under a heartbeat and shown
// until its first page is drawn.
struct Opened {
    explicit Opened(const QByteArray& pdf)
    {
        view.resize(900, 1000);
        view.show();
        run.start();
        view.setData(pdf);
        bench::spinUntil([&] { return view.status() != PDFKitView::Status::loading && (view.pageCount() == 0 || settled(view, 0)); });
        firstPageMs = run.nsecsElapsed() / 1e6;
    }

    void report(benchmark::State& state)
    {
        state.SetIterationTime(run.nsecsElapsed() / 1e9);
        state.counters["first_page_ms"] = firstPageMs;
        state.counters["longest_stall_ms"] = double(heart.longestMs());
        state.counters["longest_busy_ms"] = heart.longestBusyMs();
        state.counters["longest_held_ms"] = heart.longestHeldMs();
    }

    PDFKitView view;
    const test::Heartbeat heart;
    QElapsedTimer run;
    double firstPageMs = 0;
};

void BM_ViewScrollsAScan(benchmark::State& state)
{
    bench::ensureWidgetApplication("bench_app_view");
    QList<QImage> pages;
    for (int page = 0; page < 12; ++page)
        pages << test::textImage({QStringLiteral("Kontoauszug Seite %1").arg(page + 1)}, 300);
    const QByteArray pdf = test::imagePdf(pages, 300);
    for (auto _ : state) {
        Opened opened(pdf);
        PDFKitView& view = opened.view;
        QScrollBar* bar = view.verticalScrollBar();
        for (;;) {
            bench::spinUntil([&] { return screenDrawn(view); });
            if (bar->value() >= bar->maximum())
                break;
            bar->setValue(bar->value() + bar->pageStep());
        }
        opened.report(state);
        if (view.pageCount() != pages.size() || view.pageState(pages.size() - 1) != PDFKitView::PageState::drawn) {
            state.SkipWithError("the pages were not drawn");
            break;
        }
    }
}
BENCHMARK(BM_ViewScrollsAScan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ViewShowsACostlyPage(benchmark::State& state)
{
    bench::ensureWidgetApplication("bench_app_view");
    const QByteArray pdf = costlyPdf();
    for (auto _ : state) {
        Opened opened(pdf);
        PDFKitView& view = opened.view;
        bench::spinUntil([&] { return view.pageCount() < 2 || settled(view, 1); });
        opened.report(state);
        if (view.pageCount() != 2) {
            state.SkipWithError("the document was not laid out");
            break;
        }
        state.counters["costly_page_ms"] = opened.run.nsecsElapsed() / 1e6;
        state.counters["costly_page_drawn"] = view.pageState(1) == PDFKitView::PageState::drawn;
    }
}
BENCHMARK(BM_ViewShowsACostlyPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
