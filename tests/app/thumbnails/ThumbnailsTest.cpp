// Thumbnails, the thumbnail cache and the document view on real PDFs made here:
// QPdfWriter for ordinary pages, hand-written files for page boxes that no
// writer produces (a half-point-wide page, one far too tall to render).
// Thumbnails are drawn by the real reader process; the reader for tests
// misbehaves on files that start with its markers.
#include "app/look/PDFKitView.h"
#include "app/model/ThumbnailCache.h"
#include "app/model/Thumbnails.h"
#include "ModelTestSupport.h"
#include "support/Heartbeat.h"
#include "support/RecognitionFixtures.h"

#include <QBuffer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QPainter>
#include <QPdfWriter>
#include <QPromise>
#include <QScrollBar>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

using namespace kestrovalen;

namespace {

template <typename T>
T waitFor(QFuture<T> future)
{
    QFutureWatcher<T> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<T>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    return future.result();
}

// A PDF of `pages` pages of `size` points, each with a black bar across its
// top tenth, so a rendered page is black at the top and white below.
QByteArray writtenPdf(int pages, QSizeF size = QSizeF(595, 842))
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(size, QPageSize::Point));
    writer.setPageMargins(QMarginsF());
    writer.setResolution(72);
    QPainter painter(&writer);
    for (int i = 0; i < pages; ++i) {
        if (i > 0)
            writer.newPage();
        painter.fillRect(QRectF(0, 0, size.width(), size.height() / 10), Qt::black);
    }
    painter.end();
    return bytes;
}

// A PDF whose pages have exactly these media boxes (width, height in points).
QByteArray handWrittenPdf(const QList<QSizeF>& boxes)
{
    QList<QByteArray> objects;
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    QByteArray kids;
    for (qsizetype i = 0; i < boxes.size(); ++i)
        kids += QByteArray::number(3 + i) + " 0 R ";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(boxes.size()) + " >>";
    for (const QSizeF& box : boxes)
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(box.width()) + " "
                       + QByteArray::number(box.height()) + "] >>";
    return test::objectsPdf(objects);
}

// Drawing runs against a deadline; time stands still here so that a busy
// machine never reaches it in a test that is not about it.
AppServices::ImportLimits timeStandsStill()
{
    AppServices::ImportLimits limits;
    limits.clock = [] { return std::chrono::steady_clock::time_point(); };
    return limits;
}

Document document()
{
    Document d;
    d.id = QUuid::createUuid();
    return d;
}

TEST(Thumbnails, RendersEveryPageAtTheGivenWidth)
{
    const QList<QImage> images = Thumbnails::pages(writtenPdf(3), 360);
    ASSERT_EQ(images.size(), 3);
    for (const QImage& image : images) {
        EXPECT_EQ(image.width(), 360);
        EXPECT_EQ(image.height(), 509); // 842 × 360 / 595 = 509.4, truncated
        // The image keeps the page's own size in points.
        EXPECT_NEAR(image.deviceIndependentSize().width(), 595, 0.01);
        EXPECT_NEAR(image.deviceIndependentSize().height(), 842, 1);
        EXPECT_EQ(QColor(image.pixel(180, 10)), QColor(Qt::black));
        EXPECT_EQ(QColor(image.pixel(180, 300)), QColor(Qt::white));
    }
    const std::optional<QImage> first = Thumbnails::first(writtenPdf(2, QSizeF(200, 100)), 360);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), QSize(360, 180));
}

TEST(Thumbnails, BytesThatAreNoPdfGiveNothing)
{
    for (const QByteArray& bytes : { QByteArray(), QByteArray("kein PDF"), writtenPdf(2).left(200) }) {
        EXPECT_TRUE(Thumbnails::pages(bytes, 360).isEmpty());
        EXPECT_FALSE(Thumbnails::first(bytes, 360));
    }
}

TEST(Thumbnails, OddPageBoxes)
{
    // A page at most a point wide renders at maxWidth pixels per point.
    const std::optional<QImage> narrow = Thumbnails::first(handWrittenPdf({ QSizeF(0.5, 20) }), 360);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->size(), QSize(180, 7200));

    // The middle page would need billions of pixels; it is left out and the
    // others keep their order.
    const QByteArray pdf = handWrittenPdf({ QSizeF(100, 50), QSizeF(1, 200000), QSizeF(100, 200) });
    const QList<QImage> images = Thumbnails::pages(pdf, 360);
    ASSERT_EQ(images.size(), 2);
    EXPECT_EQ(images[0].size(), QSize(360, 180));
    EXPECT_EQ(images[1].size(), QSize(360, 720));
    EXPECT_FALSE(Thumbnails::first(handWrittenPdf({ QSizeF(1, 200000), QSizeF(100, 50) }), 360));
}

// A loader the test answers by hand, counting the files it was asked for.
struct ManualLoader {
    int calls = 0;
    QList<std::shared_ptr<QPromise<QByteArray>>> pending;

    ThumbnailCache::Loader function()
    {
        return [this](const Document&) {
            ++calls;
            auto promise = std::make_shared<QPromise<QByteArray>>();
            promise->start();
            pending << promise;
            return promise->future();
        };
    }

    void answer(const QByteArray& bytes)
    {
        auto promise = pending.takeFirst();
        promise->addResult(bytes);
        promise->finish();
    }

    void fail()
    {
        auto promise = pending.takeFirst();
        promise->setException(std::make_exception_ptr(std::runtime_error("Nicht gefunden.")));
        promise->finish();
    }
};

TEST(ThumbnailCacheTest, ConcurrentRequestsShareOneLoad)
{
    ManualLoader loader;
    ThumbnailCache cache(loader.function());
    cache.setLimits(timeStandsStill());
    const Document doc = document();

    QFuture<std::optional<QImage>> first = cache.image(doc);
    QFuture<std::optional<QImage>> second = cache.image(doc);
    EXPECT_EQ(loader.calls, 1);
    EXPECT_FALSE(first.isFinished());
    loader.answer(writtenPdf(2));

    const std::optional<QImage> a = waitFor(first);
    const std::optional<QImage> b = waitFor(second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->width(), 360);
    EXPECT_EQ(a->cacheKey(), b->cacheKey());

    // From now on it comes from the cache, at once and without a load.
    QFuture<std::optional<QImage>> third = cache.image(doc);
    EXPECT_TRUE(third.isFinished());
    ASSERT_TRUE(third.result());
    EXPECT_EQ(third.result()->cacheKey(), a->cacheKey());
    EXPECT_EQ(loader.calls, 1);
    EXPECT_TRUE(cache.cached(doc.id));
}

TEST(ThumbnailCacheTest, FailuresAreNotRemembered)
{
    ManualLoader loader;
    ThumbnailCache cache(loader.function());
    cache.setLimits(timeStandsStill());
    const Document doc = document();

    // A file that cannot be decrypted, then one that is no PDF.
    QFuture<std::optional<QImage>> failed = cache.image(doc);
    loader.fail();
    EXPECT_FALSE(waitFor(failed));
    QFuture<std::optional<QImage>> broken = cache.image(doc);
    EXPECT_EQ(loader.calls, 2);
    loader.answer("kein PDF");
    EXPECT_FALSE(waitFor(broken));
    EXPECT_FALSE(cache.cached(doc.id));

    QFuture<std::optional<QImage>> good = cache.image(doc);
    EXPECT_EQ(loader.calls, 3);
    loader.answer(writtenPdf(1));
    EXPECT_TRUE(waitFor(good));

    // Without any loader there is nothing to show, and no crash.
    ThumbnailCache bare;
    EXPECT_FALSE(waitFor(bare.image(document())));
    ThumbnailCache throwing([](const Document&) -> QFuture<QByteArray> { throw std::runtime_error("kaputt"); });
    EXPECT_FALSE(waitFor(throwing.image(document())));
}

TEST(ThumbnailCacheTest, KeepsAtMostTheLimit)
{
    const QByteArray pdf = writtenPdf(1, QSizeF(36, 36));
    int calls = 0;
    ThumbnailCache cache([&](const Document&) {
        ++calls;
        return QtFuture::makeReadyFuture(pdf);
    });
    cache.setLimits(timeStandsStill());
    QList<Document> documents;
    for (qsizetype i = 0; i < ThumbnailCache::limit + 1; ++i) {
        documents << document();
        ASSERT_TRUE(waitFor(cache.image(documents.last())));
    }
    EXPECT_EQ(cache.count(), ThumbnailCache::limit);
    // The least recently used one made room, and comes back by loading again.
    EXPECT_FALSE(cache.cached(documents.first().id));
    EXPECT_TRUE(cache.cached(documents.last().id));
    EXPECT_TRUE(waitFor(cache.image(documents.first())));
    EXPECT_EQ(calls, ThumbnailCache::limit + 2);
}

TEST(ThumbnailCacheTest, ClearForgetsLoadsStillRunning)
{
    ManualLoader loader;
    ThumbnailCache cache(loader.function());
    cache.setLimits(timeStandsStill());
    const Document kept = document();
    const Document running = document();
    QFuture<std::optional<QImage>> first = cache.image(kept);
    loader.answer(writtenPdf(1));
    ASSERT_TRUE(waitFor(first));

    QFuture<std::optional<QImage>> late = cache.image(running);
    cache.clear();
    EXPECT_EQ(cache.count(), 0);
    loader.answer(writtenPdf(1));
    waitFor(late);
    EXPECT_FALSE(cache.cached(running.id));
    // The next request after clearing loads afresh.
    QFuture<std::optional<QImage>> again = cache.image(running);
    EXPECT_EQ(loader.calls, 3);
    loader.answer(writtenPdf(1));
    EXPECT_TRUE(waitFor(again));
    EXPECT_TRUE(cache.cached(running.id));
}

TEST(ThumbnailCacheTest, AReaderThatFailsGivesThePlaceholderAndTheViewGoesOn)
{
    // The deadlines run on a clock that moves only when the test moves it.
    auto now = std::make_shared<std::atomic<qint64>>(0);
    AppServices::ImportLimits limits;
    limits.readerProgram = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    limits.readerMemoryBytes = qint64(512) << 20;
    limits.readerProcessorTime = std::chrono::seconds(1);
    limits.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::hours(now->load())); };

    // Each is a good PDF behind a marker: drawn in this process, every one
    // would have its thumbnail.
    QHash<QUuid, QByteArray> files;
    ThumbnailCache cache([&](const Document& d) { return QtFuture::makeReadyFuture(files.value(d.id)); });
    cache.setLimits(limits);
    QList<std::pair<Document, QFuture<std::optional<QImage>>>> failing;
    for (const char* marker : {"READER-CRASH", "READER-GARBLE", "READER-HOG", "READER-SPIN"}) {
        const Document doc = document();
        files.insert(doc.id, QByteArray(marker) + "\n" + writtenPdf(1));
        failing.append({doc, cache.image(doc)});
    }
    const Document hanging = document();
    files.insert(hanging.id, "READER-HANG\n" + writtenPdf(1));
    QFuture<std::optional<QImage>> hang = cache.image(hanging);
    const Document good = document();
    files.insert(good.id, writtenPdf(2));
    QFuture<std::optional<QImage>> drawn = cache.image(good);

    // While a reader hangs, the event loop runs and the others end.
    test::waitUntil([&] {
        return drawn.isFinished()
            && std::all_of(failing.cbegin(), failing.cend(), [](const auto& f) { return f.second.isFinished(); });
    });
    EXPECT_FALSE(hang.isFinished());
    ASSERT_TRUE(drawn.result());
    EXPECT_EQ(drawn.result()->width(), 360);
    EXPECT_EQ(QColor(drawn.result()->pixel(180, 10)), QColor(Qt::black));
    EXPECT_TRUE(cache.cached(good.id));
    for (const auto& [doc, future] : failing) {
        EXPECT_FALSE(future.result()) << files.value(doc.id).left(12).toStdString();
        EXPECT_FALSE(cache.cached(doc.id));
    }
    // The hanging reader is ended at its deadline.
    test::waitUntil([&] {
        now->fetch_add(1);
        return hang.isFinished();
    });
    EXPECT_FALSE(hang.result());
    EXPECT_FALSE(cache.cached(hanging.id));

    // Failures are not remembered: the same document drawn by a sound reader.
    cache.setLimits(timeStandsStill());
    files.insert(hanging.id, writtenPdf(1));
    EXPECT_TRUE(waitFor(cache.image(hanging)));
}

TEST(PDFKitViewTest, ShowsTheReadersPagesFittedAndKeepsThemForTheSameBytes)
{
    const QByteArray pdf = writtenPdf(3);
    PDFKitView view(pdf, ReaderLimits {});
    view.resize(500, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    test::waitUntil([&] { return view.status() != PDFKitView::Status::loading; });
    ASSERT_EQ(view.status(), PDFKitView::Status::shown);
    ASSERT_EQ(view.pageCount(), 3);
    // Fitted to the width, one page below the other with a gap.
    const QRect first = view.pageRect(0);
    EXPECT_EQ(first.width(), view.viewport()->width() - 24);
    EXPECT_NEAR(first.height(), first.width() * 842.0 / 595, 1);
    EXPECT_EQ(view.pageRect(1).top(), first.bottom() + 1 + 12);

    // The page in view is drawn at the size it is shown.
    test::waitUntil([&] { return view.pageState(0) != PDFKitView::PageState::pending; });
    const QImage drawn = view.pageImage(0);
    ASSERT_FALSE(drawn.isNull());
    EXPECT_EQ(drawn.width(), qRound(first.width() * view.devicePixelRatioF()));
    EXPECT_EQ(QColor(drawn.pixel(drawn.width() / 2, 5)), QColor(Qt::black));
    EXPECT_EQ(QColor(drawn.pixel(drawn.width() / 2, drawn.height() / 2)), QColor(Qt::white));

    // A named stop for the keyboard, which zooms and goes to the end.
    EXPECT_EQ(view.focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Dokument"));
    EXPECT_EQ(view.accessibleDescription(), QStringLiteral("3\u00A0Seiten"));
    QTest::keyClick(&view, Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view.zoom(), 1.25);
    EXPECT_GT(view.horizontalScrollBar()->maximum(), 0);
    QTest::keyClick(&view, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view.zoom(), 1);
    QScrollBar* bar = view.verticalScrollBar();
    QTest::keyClick(&view, Qt::Key_End);
    EXPECT_EQ(bar->value(), bar->maximum());
    test::waitUntil([&] { return view.pageState(2) != PDFKitView::PageState::pending; });
    EXPECT_EQ(view.pageState(2), PDFKitView::PageState::drawn);

    // The same bytes again keep the pages and the position.
    bar->setValue(bar->maximum() / 2);
    const int position = bar->value();
    view.setData(QByteArray(pdf.constData(), pdf.size()));
    EXPECT_EQ(view.status(), PDFKitView::Status::shown);
    EXPECT_EQ(bar->value(), position);

    // Other bytes replace them: the widest page fills the width.
    view.setData(handWrittenPdf({QSizeF(595, 842), QSizeF(842, 595)}));
    test::waitUntil([&] { return view.status() != PDFKitView::Status::loading; });
    ASSERT_EQ(view.pageCount(), 2);
    EXPECT_EQ(view.pageRect(1).width(), view.viewport()->width() - 24);
    EXPECT_NEAR(view.pageRect(0).width(), view.pageRect(1).width() * 595.0 / 842, 1);
    EXPECT_NEAR(view.pageRect(1).height(), view.pageRect(1).width() * 595.0 / 842, 1);

    // Bytes that are no PDF say so.
    view.setData("kein PDF");
    test::waitUntil([&] { return view.status() != PDFKitView::Status::loading; });
    EXPECT_EQ(view.status(), PDFKitView::Status::failed);
    EXPECT_EQ(view.failure(), QStringLiteral("Die Datei ist kein lesbares PDF."));
}

TEST(PDFKitViewTest, APageThatNeverDrawsEndsAtItsDeadlineWhileTheViewGoesOn)
{
    // The deadlines run on a clock that moves only when the test moves it.
    auto now = std::make_shared<std::atomic<qint64>>(0);
    ReaderLimits limits;
    limits.program = QStringLiteral(KESTROVALEN_TEST_READER_BIN);
    limits.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::hours(now->load())); };
    // Three low pages, all in view; the test's reader hangs on the second.
    const QByteArray pdf = writtenPdf(3, QSizeF(300, 100)) + "%READER-HANG-PAGE-2\n";
    PDFKitView view(pdf, limits);
    view.resize(400, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const test::Heartbeat heart;
    ASSERT_TRUE(heart.measuresHeld());

    // The drawing waits on the reader, not on the GUI thread: the others are
    // drawn meanwhile (at the size shown, so none is drawn again once the
    // clock moves), the pending page says on its paper that it is being
    // drawn, and keys work.
    const auto drawnAsShown = [&](qsizetype index) {
        return view.pageState(index) == PDFKitView::PageState::drawn
            && view.pageImage(index).width() == view.pageRect(index).width();
    };
    test::waitUntil([&] { return drawnAsShown(0) && drawnAsShown(2); });
    EXPECT_EQ(view.pageState(1), PDFKitView::PageState::pending);
    const QRect pending = view.pageRect(1);
    ASSERT_TRUE(view.viewport()->rect().contains(pending));
    QImage shown = view.viewport()->grab().toImage();
    const auto marked = [&](const QRect& area) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                count += QColor(shown.pixel(x, y)) != QColor(Qt::white);
        return count;
    };
    EXPECT_GT(marked(pending), 50);
    EXPECT_EQ(QColor(shown.pixel(view.pageRect(0).center().x(), view.pageRect(0).top() + 2)), QColor(Qt::black));
    QTest::keyClick(&view, Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(view.zoom(), 1.25);
    QTest::keyClick(&view, Qt::Key_0, Qt::ControlModifier);

    // At the page's deadline its reader is ended, and the page says it
    // cannot be shown; the others stay.
    test::waitUntil([&] {
        now->fetch_add(1);
        return view.pageState(1) != PDFKitView::PageState::pending;
    });
    EXPECT_EQ(view.pageState(1), PDFKitView::PageState::failed);
    EXPECT_EQ(view.pageState(0), PDFKitView::PageState::drawn);
    shown = view.viewport()->grab().toImage();
    EXPECT_GT(marked(view.pageRect(1)), 50);

    // Meanwhile the GUI thread never waited on the hanging reader: such a
    // wait would last until the clock moved, which only this thread does.
    // The time it only waited for a core does not count; a loaded disk can
    // still hold it for a moment, so the bound here is far above the 100 ms
    // that bench_app_view holds the view to.
    EXPECT_LT(heart.longestHeldMs(), 1000) << "CPU time " << heart.longestBusyMs() << " ms";
}

} // namespace
