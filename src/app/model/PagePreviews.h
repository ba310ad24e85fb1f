#pragma once

#include "kit/reader/Reader.h"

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

// The packed first pages that all previews hold together stay within this
// many bytes. A letter's packs to some hundred kilobytes, a scan's or a
// photo's to about its whole size: past the budget, a first page is drawn
// when it is shown, as the others are.
inline constexpr qint64 kPackedFirstPagesBudget = qint64(256) << 20;

// The preview images of a draft's pages, drawn by a reader process (the
// PDF came from outside). A page is drawn when it is first asked for, and
// only the few shown last are kept as images, besides the first page as the
// reader sent it while reading the file, packed: a draft of a thick book
// holds about as much as one of a letter, and two hundred drafts waiting for
// review hold their first pages in a small fraction of their pixels. Copies
// share what is drawn; safe to use from any thread.
class PagePreviews {
public:
    PagePreviews();
    // The `count` pages of `pdf`, each at most `maxWidth` pixels wide, drawn
    // within `limits`; `first` is the first page when it is drawn already,
    // held as long as the packed first pages of all previews stay within
    // `budget`.
    PagePreviews(QByteArray pdf, qsizetype count, int maxWidth, ReaderLimits limits, PackedImage first = {},
        qint64 budget = kPackedFirstPagesBudget);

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

    // How many pages are held as images at the moment.
    [[nodiscard]] qsizetype held() const;
    // Whether the first page is held packed, to be shown without a reader.
    [[nodiscard]] bool holdsPackedFirst() const;
    // The bytes of the first page held packed; 0 when it is not.
    [[nodiscard]] qint64 packedFirstBytes() const;
    // The bytes of the packed first pages that all previews hold.
    [[nodiscard]] static qint64 packedFirstPagesBytes();

private:
    struct State;
    std::shared_ptr<State> d;
};

} // namespace kestrovalen
