#pragma once

#include "ModelTestSupport.h"

#include "app/model/AppModel.h"

#include <QDateTime>
#include <QList>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace kestrovalen::gallery {

// What a page of the gallery gets: a model in demo mode (the demo archive,
// or an empty one) on a fixed clock.
struct Stage {
    test::ModelRig rig;
    std::unique_ptr<AppModel> model;
};

// A stage whose model shows the given documents; `documents` empty gives an
// empty archive. The model has been started.
std::unique_ptr<Stage> demoStage(QList<Document> documents);
// The stage's model made anew on the demo archive, reading the files named
// `slow` with readers that never answer them; one-page letters titled
// `letters` dropped behind them are drafts once this returns.
void readBehindSlowFile(
    Stage& stage, const QStringList& letters, const QStringList& slow = {QStringLiteral("Handbuch.pdf")});
// What a sync finds once the account's server no longer keeps it: moved to
// `movedTo`, or deleted on another computer.
model::Departure departure(const std::optional<ServerChoice>& movedTo);
// Where the account moved in the pictures: an address with a port.
inline ServerChoice movedTo()
{
    return ServerChoice {QUrl(QStringLiteral("https://neu.example.org:8443")), false};
}
// The demo archive for the gallery's fixed "now".
QList<Document> demoDocuments();
QDateTime galleryNow();

// One picture: the widget the page builds, at its size, written as NAME.png.
struct Page {
    QString name;
    QSize size;
    std::function<QWidget*(Stage& stage)> build;
    bool emptyArchive = false;
};

// Pages register themselves from their own files.
int addPage(Page page);
// Every registered page, in registration order.
const QList<Page>& pages();

// For a picture of the keyboard focus: `target`, a widget inside the page's
// `widget`, takes the focus once the page is shown.
void focusWhenShown(QWidget* widget, QWidget* target);

// For a picture of work done off the GUI thread (pages a reader draws): the
// page is taken once `settled` holds, the event loop running meanwhile.
void settleWhenShown(QWidget* widget, std::function<bool()> settled);

// A page's widget on its own stage, shown at the page's size with its first
// events handled. `offscreenOnly` keeps it from getting a window of its own
// (enough for pictures; focus and keys need the window) unless the page
// asks for the focus.
struct Shown {
    std::unique_ptr<Stage> stage;
    std::unique_ptr<QWidget> widget;
    Shown() = default;
    Shown(Shown&&) = default;
    Shown& operator=(Shown&&) = default;
    // The widget goes before the model it reads.
    ~Shown() { widget.reset(); }
};
Shown show(const Page& page, bool offscreenOnly);
// The same at `size` instead of the page's own; an invalid size leaves the
// widget at the size it opens with.
Shown show(const Page& page, bool offscreenOnly, const QSize& size);

// The sizes a page is looked at: its own, and for the window's screens and
// the pages of its content column also what they get at the window's
// smallest size. `built` is the page's widget.
QList<QSize> checkedSizes(const Page& page, const QWidget* built);
QSize windowMinimum();

// The size a page has when the application opens on the current screen: a
// window's or sheet's own opening size (an invalid size), the main window's
// for its screens, its content column's for the pages shown there; none for
// the parts of a window (settings tabs, sections, a banner).
std::optional<QSize> onScreen(const Page& page);

} // namespace kestrovalen::gallery

#define KESTROVALEN_GALLERY_CONCAT2(a, b) a##b
#define KESTROVALEN_GALLERY_CONCAT(a, b) KESTROVALEN_GALLERY_CONCAT2(a, b)
// GALLERY_PAGE("library-filled", QSize(1240, 800), false) { return new LibraryView(...); }
#define GALLERY_PAGE(name, size, empty)                                                                              \
    static QWidget* KESTROVALEN_GALLERY_CONCAT(galleryBuild, __LINE__)(kestrovalen::gallery::Stage & stage);        \
    static const int KESTROVALEN_GALLERY_CONCAT(galleryPage, __LINE__) = kestrovalen::gallery::addPage(             \
        {QStringLiteral(name), size, &KESTROVALEN_GALLERY_CONCAT(galleryBuild, __LINE__), empty});                  \
    static QWidget* KESTROVALEN_GALLERY_CONCAT(galleryBuild, __LINE__)([[maybe_unused]] kestrovalen::gallery::Stage & stage)
