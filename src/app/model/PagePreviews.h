#pragma once

#include <QByteArray>
#include <QImage>

#include <memory>

namespace kestrovalen {

// The preview images of a draft's pages. A page is drawn when it is first
// asked for, and only the first page and the few shown last are kept: a
// draft of a thick book holds about as much as one of a letter. Copies share
// what is drawn; safe to use from any thread.
class PagePreviews {
public:
    PagePreviews();
    // The `count` pages of `pdf`, each at most `maxWidth` pixels wide.
    PagePreviews(QByteArray pdf, qsizetype count, int maxWidth);

    [[nodiscard]] qsizetype size() const;
    [[nodiscard]] bool isEmpty() const { return size() == 0; }
    // Page `index`, counted from 0; a null image when it cannot be drawn.
    [[nodiscard]] QImage at(qsizetype index) const;
    [[nodiscard]] QImage first() const { return at(0); }
    // Adds a page drawn elsewhere after the others.
    PagePreviews& operator<<(const QImage& image);

    // How many drawn pages are held at the moment.
    [[nodiscard]] qsizetype held() const;

private:
    struct State;
    std::shared_ptr<State> d;
};

} // namespace kestrovalen
