#pragma once

#include "kit/extraction/Reader.h"

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QThreadPool>

#include <memory>
#include <optional>

namespace kestrovalen {

// Drawing waits on a reader: on threads of its own, not the shared pool's.
[[nodiscard]] QThreadPool* drawingThreads();

// Limits for drawing a page to be shown: a page that takes longer than a
// few seconds stays blank.
[[nodiscard]] ReaderLimits forDrawing(ReaderLimits limits);

// The preview images of a draft's pages, drawn by a reader process (the
// PDF came from outside). A page is drawn when it is first asked for, and
// only the first page and the few shown last are kept: a draft of a thick
// book holds about as much as one of a letter. Copies share what is drawn;
// safe to use from any thread.
class PagePreviews {
public:
    PagePreviews();
    // The `count` pages of `pdf`, each at most `maxWidth` pixels wide, drawn
    // within `limits`; `first` is the first page when it is drawn already.
    PagePreviews(QByteArray pdf, qsizetype count, int maxWidth, ReaderLimits limits, QImage first = {});

    [[nodiscard]] qsizetype size() const;
    [[nodiscard]] bool isEmpty() const { return size() == 0; }
    // Page `index`, counted from 0, drawn now if it is not held; a null
    // image when it cannot be drawn. Blocks: not for the GUI thread.
    [[nodiscard]] QImage at(qsizetype index) const;
    [[nodiscard]] QImage first() const { return at(0); }
    // Page `index` when it is held (drawn, or given), without drawing it.
    [[nodiscard]] std::optional<QImage> ready(qsizetype index) const;
    // Page `index`, drawn on a worker thread when it is not held.
    [[nodiscard]] QFuture<QImage> drawn(qsizetype index) const;
    // Adds a page drawn elsewhere after the others.
    PagePreviews& operator<<(const QImage& image);

    // How many drawn pages are held at the moment.
    [[nodiscard]] qsizetype held() const;

private:
    struct State;
    std::shared_ptr<State> d;
};

} // namespace kestrovalen
