/*
 * Builds the scan dialog, with settings on the left and pages on the right, and keeps it in step
 * with a ScannerController that holds the scanner state and the pages. Controls change either the
 * controller or the sheet's own state (mode, split overrides, kept blank pages), and refresh()
 * then redraws from both. The documents are derived from the pages and that state; refreshBar()
 * stores them, and finish() hands the stored list to the model. Showing the sheet starts the
 * controller, hiding or destroying it suspends it.
 */
#include "app/scan/ScanSheet.h"

#include "app/look/Accessibility.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "app/scan/ScanSheetParts.h"
#include "app/look/SheetHeight.h"
#include "kit/extraction/BatchSplitter.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

using Source = ScannerController::Source;
using ColorMode = ScannerController::ColorMode;

// Needs a base font sized in points, as pointSizeF() is -1 for one sized in pixels. A 10 pt base
// with factor 0.85 gives 8.5 pt.
QFont scaled(const QFont& base, qreal factor, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// Puts widgets made after the panel into the tab order where they are shown:
// just before `anchor`, in their order.
void tabBefore(QWidget* anchor, const QList<QWidget*>& widgets)
{
    // Qt orders only widgets that take the focus.
    QWidget* previous = anchor->previousInFocusChain();
    // Walks back to the nearest widget that takes the focus. The focus chain is a ring, so
    // reaching the anchor again means that there is no other.
    while (previous != anchor && previous->focusPolicy() == Qt::NoFocus)
        previous = previous->previousInFocusChain();
    for (QWidget* widget : widgets) {
        // Already in the right place, so the next widget goes behind it. With X before the anchor,
        // the widgets A and B give the order X, A, B, anchor.
        if (widget == previous)
            continue;
        QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Texts from the scanner are shown literally; by default QLabel would treat text that looks
    // like markup as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    // An invalid colour, as callers pass with {}, leaves the label with the palette it inherits.
    if (color.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
    }
    return label;
}

QLabel* caption(const QString& text, QWidget* parent)
{
    return textLabel(text, scaled(parent->font(), 0.85, QFont::DemiBold), Theme::secondaryText(), parent);
}

QColor tertiaryText()
{
    QColor color = Theme::secondaryText();
    // Replaces the alpha of the secondary colour and does not multiply it.
    color.setAlphaF(0.6f);
    return color;
}

QString sourceName(Source source)
{
    return source == Source::feeder ? QStringLiteral("Einzug") : QStringLiteral("Flachbett");
}

QString sourceSymbol(Source source)
{
    return source == Source::feeder ? QStringLiteral("tray.and.arrow.down")
                                    : QStringLiteral("rectangle.portrait.on.rectangle.portrait");
}

QWidget* spinner(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // An equal minimum and maximum make the bar show a busy animation in place of a value.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(28, 6);
    return bar;
}

// Widgets of a layout that is filled anew; deleted later, as one of them may
// be the button whose click caused the refill.
void clear(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // The widget lives on until the event loop deletes it; left visible, it would lie over
            // the new content until then.
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            clear(inner);
        }
        // Deletes the layout item, not the widget it held. For an inner layout the item is the
        // layout itself, which the recursion has emptied by now.
        delete item;
    }
}

// Widgets added to a shown parent would appear only after the next pass of
// the event loop; the sheet shows them at once.
void showAll(QLayout* layout)
{
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget* widget = layout->itemAt(i)->widget())
            widget->show();
        else if (QLayout* inner = layout->itemAt(i)->layout())
            showAll(inner);
    }
}

// A row of exclusive toggle buttons standing for a segmented control.
QButtonGroup* segmented(QWidget* parent, QHBoxLayout* row, const QList<std::pair<QString, QIcon>>& segments,
                        const QString& namePrefix)
{
    auto* group = new QButtonGroup(parent);
    group->setExclusive(true);
    row->setSpacing(0);
    for (qsizetype i = 0; i < segments.size(); ++i) {
        auto* button = new QPushButton(segments[i].second, segments[i].first, parent);
        button->setObjectName(namePrefix + QString::number(i));
        button->setCheckable(true);
        // Push buttons in a dialog are auto-default: one with the focus would take Return away
        // from the default button that refreshBar() chooses.
        button->setAutoDefault(false);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The id is the position in the list, which the click handlers turn back into a value.
        // Without it Qt would assign negative ids.
        group->addButton(button, int(i));
        row->addWidget(button);
    }
    return group;
}

} // namespace

ScanSheet::ScanSheet(AppModel* model, QWidget* parent)
    : ScanSheet(model, &ScannerController::shared(), parent)
{
}

// Both build functions must run before the signals are connected and before the first refresh(),
// which uses their widgets without null checks. The mode is read first and comes from the
// controller's settings, so the sheet opens in the one last chosen.
ScanSheet::ScanSheet(AppModel* model, ScannerController* scanner, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_scanner(scanner)
    , m_mode(modeFromRaw(scanner->settings()->value(QLatin1String(modeKey)).toString()))
{
    setObjectName(QStringLiteral("scanSheet"));
    setWindowTitle(QStringLiteral("Scannen"));
    fitToScreen(this, QSize(1080, 720), QSize(960, 600));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(buildSettings());
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: rgba(20, 22, 48, 30);"));
    row->addWidget(divider);
    row->addWidget(buildPagesArea(), 1);

    // The signals share one signature, so a single loop can connect them. Each leads to a full
    // refresh because one change, such as a new source, affects the options, the hints and the
    // buttons together.
    for (auto signal : {&ScannerController::scannersChanged, &ScannerController::selectedChanged,
                        &ScannerController::statusChanged, &ScannerController::isReadyChanged,
                        &ScannerController::isScanningChanged, &ScannerController::availableSourcesChanged,
                        &ScannerController::sourceChanged, &ScannerController::colorModeChanged,
                        &ScannerController::resolutionChanged, &ScannerController::duplexChanged,
                        &ScannerController::supportsDuplexChanged, &ScannerController::pagesChanged,
                        &ScannerController::processingChanged, &ScannerController::lastErrorChanged,
                        &ScannerController::connectionFailedChanged})
        connect(m_scanner, signal, this, &ScanSheet::refresh);
    // When batch mode is set or restored, the list of sources may still lack the feeder, so the
    // preference is applied again whenever the list changes.
    connect(m_scanner, &ScannerController::availableSourcesChanged, this, [this] {
        if (m_mode == Mode::batch)
            preferFeeder();
    });
    refresh();
}

// A sheet hidden before has m_shown cleared by hideEvent() and is not suspended twice. Hiding done
// by the base destructors no longer reaches this class's hideEvent(), so the call has to be made
// here.
ScanSheet::~ScanSheet()
{
    // Closed with its window: the pages go all the same.
    if (m_shown)
        m_scanner->suspend();
}

QString ScanSheet::rawValue(Mode mode)
{
    // These words are stored in the settings, and modeFromRaw() must know the same "batch";
    // renaming it would turn a saved batch mode into single.
    return mode == Mode::batch ? QStringLiteral("batch") : QStringLiteral("single");
}

ScanSheet::Mode ScanSheet::modeFromRaw(const QString& raw)
{
    // Everything but the exact word "batch" means single, including the empty string of a setting
    // that was never written.
    return raw == QLatin1String("batch") ? Mode::batch : Mode::single;
}

QString ScanSheet::scanLabel(Source source, bool pagesEmpty)
{
    if (source == Source::feeder)
        return pagesEmpty ? QStringLiteral("Einzug scannen") : QStringLiteral("Weitere einlegen und scannen");
    return pagesEmpty ? QStringLiteral("Scannen") : QStringLiteral("Nächste Seite");
}

QString ScanSheet::finishLabel(Mode mode, const QList<QList<ScanPage>>& documents)
{
    if (mode == Mode::single) {
        // In single mode there is at most one document, so its size is the number of pages that
        // will be imported. Skipped blank pages are not counted: three pages with one of them
        // skipped give 2.
        const qint64 count = documents.isEmpty() ? 0 : documents.first().size();
        return QStringLiteral("Fertig · ") + Formatters::counted(count, QStringLiteral("Seite"), QStringLiteral("Seiten"));
    }
    // Batch mode counts documents, not pages: five pages split into two documents give 2.
    return Formatters::counted(documents.size(), QStringLiteral("Dokument"), QStringLiteral("Dokumente")) + QStringLiteral(" prüfen");
}

// Collects the blank pages that the user has not chosen to keep. In single mode this is the exact
// complement of documents(): of A, a blank B and C, B comes back here and A and C form the
// document, until keepPage() moves B over.
QList<ScanPage> ScanSheet::skipped(const QList<ScanPage>& pages, const QSet<QUuid>& keep)
{
    QList<ScanPage> result;
    for (const ScanPage& page : pages) {
        if (page.isBlank && !keep.contains(page.id))
            result.append(page);
    }
    return result;
}

QList<QList<ScanPage>> ScanSheet::documents(Mode mode, const QList<ScanPage>& pages,
                                            const QHash<QUuid, bool>& overrides, const QSet<QUuid>& keep)
{
    // The overrides matter only in this branch, as single mode has no borders between documents.
    if (mode == Mode::batch)
        return BatchSplitter::documents(pages, overrides, keep);
    QList<ScanPage> document;
    for (const ScanPage& page : pages) {
        if (!page.isBlank || keep.contains(page.id))
            document.append(page);
    }
    // Without pages the list itself is empty and does not hold an empty document, because
    // refreshBar() takes a non-empty list to mean that there is something to finish.
    if (document.isEmpty())
        return {};
    return {document};
}

QList<QList<ScanPage>> ScanSheet::documents() const
{
    return documents(m_mode, m_scanner->pages(), m_overrides, m_keep);
}

QList<ScanPage> ScanSheet::skipped() const
{
    return skipped(m_scanner->pages(), m_keep);
}

void ScanSheet::setMode(Mode mode)
{
    if (mode == m_mode)
        return;
    // Set before preferFeeder(), since a change of source can signal a refresh at once, and that
    // must already see the new mode.
    m_mode = mode;
    m_scanner->settings()->setValue(QLatin1String(modeKey), rawValue(mode));
    if (mode == Mode::batch)
        preferFeeder();
    // The mode belongs to the sheet, so no controller signal announces it; the refresh has to be
    // called here.
    refresh();
}

void ScanSheet::remove(const ScanPage& page)
{
    // Works on a copy that is handed back as a whole. Pages are matched by id, so one that has
    // gone in the meantime changes nothing.
    QList<ScanPage> pages = m_scanner->pages();
    pages.removeIf([&](const ScanPage& other) { return other.id == page.id; });
    // Both entries go before setPages(), so a refresh that it sets off no longer sees choices for
    // a removed page.
    m_overrides.remove(page.id);
    m_keep.remove(page.id);
    m_scanner->setPages(std::move(pages));
    refresh();
}

void ScanSheet::keepPage(const ScanPage& page)
{
    // The page itself stays untouched and still counts as blank; its id in this set is what moves
    // it from the skipped strip into the documents.
    m_keep.insert(page.id);
    refresh();
}

void ScanSheet::merge(const ScanPage& firstPage)
{
    // An override belongs to the page at the border: false joins it to the document before, true
    // in split() starts a new one there. insert() replaces an older value, so the last choice
    // wins.
    m_overrides.insert(firstPage.id, false);
    refresh();
}

void ScanSheet::split(const ScanPage& page)
{
    m_overrides.insert(page.id, true);
    refresh();
}

void ScanSheet::discardAll()
{
    // Choices are kept by page id and would mean nothing without the pages. They are cleared
    // first, so a refresh from setPages() finds all three empty.
    m_overrides.clear();
    m_keep.clear();
    m_scanner->setPages({});
    refresh();
}

void ScanSheet::finish()
{
    // The list is the one refreshBar() counted for the button. It and the model pointer are copied
    // before accept(), which hides the sheet and so suspends the controller. Afterwards only the
    // locals are used, as the sheet may be gone by then.
    const QList<QList<ScanPage>> documents = m_shownDocuments;
    const QPointer<AppModel> model = m_model;
    accept();
    if (model)
        model->importScans(documents);
}

void ScanSheet::openFileInstead()
{
    // Copied because the sheet may not survive reject(). The timer has the model as its context,
    // so it does not fire once the model is deleted.
    const QPointer<AppModel> model = m_model;
    reject();
    // After the sheet has gone: the open panel is modal.
    if (model)
        QTimer::singleShot(0, model, [model] { model->openPanel(); });
}

void ScanSheet::preferFeeder()
{
    // Leaves the source alone while no feeder is offered; the constructor's handler tries again
    // when the list changes.
    if (m_scanner->availableSources().contains(Source::feeder))
        m_scanner->setSource(Source::feeder);
}

void ScanSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Spontaneous events come from the window system, for instance when a minimized window
    // returns. They must not start the controller again, and m_shown pairs each start() with one
    // suspend().
    if (event->spontaneous() || m_shown)
        return;
    m_shown = true;
    m_scanner->start();
}

void ScanSheet::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    // Minimizing sends a spontaneous hide event, so it does not suspend the controller; closing
    // the sheet does.
    if (event->spontaneous() || !m_shown)
        return;
    m_shown = false;
    m_scanner->suspend();
}

// Creates the left column once. What it shows later, such as values, texts and visibility, is set
// by the refresh functions. It runs before buildPagesArea(), and since Qt's tab order follows
// creation, its controls come before those of the page area.
QWidget* ScanSheet::buildSettings()
{
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("scanSettings"));
    panel->setFixedWidth(290);
    // A plain child widget paints no background of its own without this, and the darker colour set
    // below would not show.
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    // darker(104) divides the brightness by 1.04, which is about 4 percent less.
    palette.setColor(QPalette::Window, palette.color(QPalette::Window).darker(104));
    panel->setPalette(palette);

    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(20);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* symbol = new QLabel(panel);
    const int symbolSize = 24;
    symbol->setPixmap(Icons::pixmap(QStringLiteral("scanner.fill"), symbolSize,
                                    Theme::accent(QRectF(0, 0, symbolSize, symbolSize)), devicePixelRatioF()));
    header->addWidget(symbol);
    header->addWidget(textLabel(QStringLiteral("Scannen"), scaled(font(), 1.45, QFont::Bold), {}, panel));
    header->addStretch();
    column->addLayout(header);

    auto* list = new QVBoxLayout;
    list->setSpacing(8);
    list->addWidget(caption(QStringLiteral("Scanner"), panel));
    // Kept as a member because refreshScanners() empties and refills it, while the caption above
    // it stays.
    m_scannerList = new QVBoxLayout;
    m_scannerList->setSpacing(8);
    list->addLayout(m_scannerList);
    column->addLayout(list);

    // One common parent for the options, so refreshOptions() can hide or disable them all with a
    // single call.
    m_options = new QWidget(panel);
    m_options->setObjectName(QStringLiteral("scanOptions"));
    auto* options = new QVBoxLayout(m_options);
    options->setContentsMargins(0, 0, 0, 0);
    options->setSpacing(16);

    auto* modeBox = new QVBoxLayout;
    modeBox->setSpacing(6);
    modeBox->addWidget(caption(QStringLiteral("Was liegt im Scanner?"), m_options));
    auto* modeRow = new QHBoxLayout;
    m_modeGroup = segmented(m_options, modeRow,
                            {{QStringLiteral("Ein Dokument"), QIcon()}, {QStringLiteral("Stapel"), QIcon()}},
                            QStringLiteral("mode-"));
    // The ids follow the order of the segments: 0 is single, 1 is batch. refreshOptions() uses the
    // same numbers to check a button, so both places have to change together.
    connect(m_modeGroup, &QButtonGroup::idClicked, this,
            [this](int id) { setMode(id == 1 ? Mode::batch : Mode::single); });
    modeBox->addLayout(modeRow);
    m_modeExplanation = textLabel({}, scaled(font(), 0.85), Theme::secondaryText(), m_options);
    m_modeExplanation->setObjectName(QStringLiteral("modeExplanation"));
    m_modeExplanation->setWordWrap(true);
    modeBox->addWidget(m_modeExplanation);
    options->addLayout(modeBox);

    auto* sourceGroup = new QVBoxLayout;
    sourceGroup->setSpacing(6);
    sourceGroup->addWidget(caption(QStringLiteral("Quelle"), m_options));
    // The source buttons get a box of their own, because refreshOptions() rebuilds its contents
    // while the widgets around it stay.
    m_sourceBox = new QWidget(m_options);
    m_sourceBox->setObjectName(QStringLiteral("sourceBox"));
    auto* sourceRow = new QHBoxLayout(m_sourceBox);
    sourceRow->setContentsMargins(0, 0, 0, 0);
    sourceGroup->addWidget(m_sourceBox);
    m_duplex = new QCheckBox(QStringLiteral("Beidseitig"), m_options);
    m_duplex->setObjectName(QStringLiteral("duplexToggle"));
    connect(m_duplex, &QCheckBox::toggled, this, [this](bool on) { m_scanner->setDuplex(on); });
    sourceGroup->addWidget(m_duplex);
    options->addLayout(sourceGroup);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->addWidget(textLabel(QStringLiteral("Farbe"), font(), Theme::secondaryText(), m_options), 0, 0);
    auto* colorRow = new QHBoxLayout;
    m_colorGroup = segmented(m_options, colorRow,
                             {{QStringLiteral("Farbe"), QIcon()}, {QStringLiteral("Graustufen"), QIcon()}},
                             QStringLiteral("color-"));
    // As with the mode, the ids are positions: 0 is colour, 1 is grey, and refreshOptions() relies
    // on that.
    connect(m_colorGroup, &QButtonGroup::idClicked, this,
            [this](int id) { m_scanner->setColorMode(id == 1 ? ColorMode::gray : ColorMode::color); });
    grid->addLayout(colorRow, 0, 1);
    QLabel* resolution = textLabel(QStringLiteral("Auflösung"), font(), Theme::secondaryText(), m_options);
    grid->addWidget(resolution, 1, 0);
    m_resolution = new QComboBox(m_options);
    resolution->setBuddy(m_resolution);
    m_resolution->setObjectName(QStringLiteral("resolutionPicker"));
    Accessibility::adopt(m_resolution);
    // The bare number is stored with each entry; both the handler below and refreshOptions() go by
    // it and not by the visible text.
    for (const int dpi : {200, 300, 600})
        m_resolution->addItem(QString::number(dpi) + QStringLiteral(" dpi"), dpi);
    // activated is sent for a choice by the user, not when refreshOptions() sets the index.
    connect(m_resolution, &QComboBox::activated, this,
            [this](int index) { m_scanner->setResolution(m_resolution->itemData(index).toInt()); });
    grid->addWidget(m_resolution, 1, 1);
    grid->setColumnStretch(1, 1);
    options->addLayout(grid);
    column->addWidget(m_options);

    column->addStretch(1);

    auto* footer = new QVBoxLayout;
    footer->setSpacing(12);
    m_error = new QLabel(panel);
    m_error->setObjectName(QStringLiteral("lastError"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setFont(scaled(font(), 0.85));
    QPalette rose = m_error->palette();
    rose.setColor(QPalette::WindowText, Theme::rose());
    m_error->setPalette(rose);
    auto* errorRow = new QHBoxLayout;
    errorRow->setSpacing(6);
    auto* errorSymbol = new QLabel(panel);
    // refreshFooter() finds the symbol by this name to show and hide it with the text, so the name
    // must be the same there.
    errorSymbol->setObjectName(QStringLiteral("lastErrorSymbol"));
    errorSymbol->setPixmap(Icons::icon(QStringLiteral("exclamationmark.triangle.fill"), Theme::rose()).pixmap(14, 14));
    errorRow->addWidget(errorSymbol, 0, Qt::AlignTop);
    errorRow->addWidget(m_error, 1);
    footer->addLayout(errorRow);

    m_reconnect = new QPushButton(Icons::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Erneut verbinden"), panel);
    m_reconnect->setObjectName(QStringLiteral("reconnectButton"));
    m_reconnect->setAutoDefault(false);
    m_reconnect->setMinimumHeight(32);
    connect(m_reconnect, &QPushButton::clicked, this, [this] { m_scanner->reconnect(); });
    footer->addWidget(m_reconnect);

    auto* notice = textLabel(
        QStringLiteral("Gescannte Seiten bleiben im Arbeitsspeicher und werden verschlüsselt, bevor sie gespeichert werden."),
        scaled(font(), 0.85), tertiaryText(), panel);
    notice->setWordWrap(true);
    footer->addWidget(notice);

    auto* file = new QPushButton(QStringLiteral("Datei statt Scanner …"), panel);
    file->setObjectName(QStringLiteral("fileInsteadButton"));
    file->setFlat(true);
    file->setAutoDefault(false);
    file->setCursor(Qt::PointingHandCursor);
    file->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; color: %1; }")
                            .arg(Theme::violet().name()));
    connect(file, &QPushButton::clicked, this, &ScanSheet::openFileInstead);
    footer->addWidget(file, 0, Qt::AlignLeft);
    column->addLayout(footer);
    return panel;
}

QWidget* ScanSheet::buildPagesArea()
{
    auto* area = new QWidget(this);
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // refreshPages() switches by number: 0 is the empty state, 1 the scroll area, so the order of
    // the two addWidget() calls matters. The member must be set first, as buildEmptyState() uses
    // it as parent.
    m_region = new QStackedWidget(area);
    m_region->addWidget(buildEmptyState());
    m_scroll = new QScrollArea(m_region);
    m_scroll->setObjectName(QStringLiteral("pageScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes to the pages inside, which the area scrolls into view.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // The content takes the width of the viewport, so the pages have to fit into it and only
    // vertical scrolling is left.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_region->addWidget(m_scroll);
    column->addWidget(m_region, 1);

    auto* divider = new QFrame(area);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: rgba(20, 22, 48, 30);"));
    column->addWidget(divider);

    auto* barBox = new QWidget(area);
    auto* bar = new QHBoxLayout(barBox);
    bar->setContentsMargins(16, 16, 16, 16);
    m_cancel = new QPushButton(QStringLiteral("Abbrechen"), barBox);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setAutoDefault(false);
    // Rejecting hides the dialog, and hideEvent() then suspends the controller; no further cleanup
    // is needed here.
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    bar->addWidget(m_cancel);
    m_discard = new QPushButton(QStringLiteral("Alle verwerfen"), barBox);
    m_discard->setObjectName(QStringLiteral("discardButton"));
    m_discard->setAutoDefault(false);
    connect(m_discard, &QPushButton::clicked, this, &ScanSheet::discardAll);
    bar->addWidget(m_discard);
    bar->addStretch(1);
    m_stop = new QPushButton(QStringLiteral("Stopp"), barBox);
    m_stop->setObjectName(QStringLiteral("stopButton"));
    m_stop->setAutoDefault(false);
    connect(m_stop, &QPushButton::clicked, this, [this] {
        // The selection is read at the time of the click and may be null by then. This only asks
        // for the cancellation; the buttons change when the controller signals that scanning has
        // ended.
        if (m_scanner->selected())
            m_scanner->selected()->cancelScan();
    });
    bar->addWidget(m_stop);
    m_scan = new QPushButton(barBox);
    m_scan->setObjectName(QStringLiteral("scanButton"));
    m_scan->setMinimumHeight(34);
    m_scan->setAutoDefault(false);
    connect(m_scan, &QPushButton::clicked, this, [this] { m_scanner->scan(); });
    bar->addWidget(m_scan);
    m_finish = new QPushButton(Icons::icon(QStringLiteral("checkmark"), Qt::white), QString(), barBox);
    m_finish->setObjectName(QStringLiteral("finishButton"));
    m_finish->setAutoDefault(false);
    PrimaryButtonStyle::apply(m_finish);
    connect(m_finish, &QPushButton::clicked, this, &ScanSheet::finish);
    bar->addWidget(m_finish);
    column->addWidget(barBox);

    m_scanMore = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
    // A shortcut does not know about the button's state, so it tests it here: without this, the
    // keys would start a scan while one runs or before the scanner is ready.
    connect(m_scanMore, &QShortcut::activated, this, [this] {
        if (m_scan->isEnabled())
            m_scanner->scan();
    });
    return area;
}

QWidget* ScanSheet::buildEmptyState()
{
    auto* box = new QWidget(m_region);
    box->setObjectName(QStringLiteral("emptyState"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(14);
    column->addStretch(1);
    m_emptySymbol = new QLabel(box);
    m_emptySymbol->setAlignment(Qt::AlignCenter);
    auto* pulse = new QGraphicsOpacityEffect(m_emptySymbol);
    pulse->setOpacity(1.0);
    m_emptySymbol->setGraphicsEffect(pulse);
    // Only prepared here. refreshPages() looks it up by its object name and runs it during a scan
    // that has no pages yet.
    auto* animation = new QPropertyAnimation(pulse, "opacity", m_emptySymbol);
    animation->setObjectName(QStringLiteral("pulse"));
    animation->setDuration(1600);
    // One round fades from full opacity to 0.35 and back in 1.6 seconds; a loop count of -1
    // repeats it until it is stopped.
    animation->setKeyValueAt(0, 1.0);
    animation->setKeyValueAt(0.5, 0.35);
    animation->setKeyValueAt(1, 1.0);
    animation->setLoopCount(-1);
    column->addWidget(m_emptySymbol);
    m_emptyHeadline = textLabel({}, scaled(font(), 1.25, QFont::Medium), {}, box);
    m_emptyHeadline->setObjectName(QStringLiteral("emptyHeadline"));
    m_emptyHeadline->setAlignment(Qt::AlignCenter);
    m_emptyHeadline->setWordWrap(true);
    column->addWidget(m_emptyHeadline);
    m_emptyDetail = textLabel({}, font(), Theme::secondaryText(), box);
    m_emptyDetail->setObjectName(QStringLiteral("emptyDetail"));
    m_emptyDetail->setAlignment(Qt::AlignCenter);
    m_emptyDetail->setWordWrap(true);
    column->addWidget(m_emptyDetail);
    column->addStretch(1);
    return box;
}

QWidget* ScanSheet::buildPageContent()
{
    // Has no parent yet: refreshPages() gives it to the scroll area, which takes ownership.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("pageContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    const QList<QList<ScanPage>> documents = this->documents();
    const qint64 processing = m_scanner->processing();

    if (m_mode == Mode::single) {
        auto* grid = new QWidget(content);
        grid->setObjectName(QStringLiteral("singleGrid"));
        auto* layout = new AdaptiveGridLayout(160, 18, grid);
        if (!documents.isEmpty()) {
            const QList<ScanPage>& pages = documents.first();
            for (qsizetype i = 0; i < pages.size(); ++i) {
                // Copied for the handler, since the controller's list may have changed before the
                // click. The number counts positions in the document, so with a skipped blank page
                // between A and C, C becomes "Seite 2".
                const ScanPage page = pages.at(i);
                layout->addWidget(new PageThumb(page, QStringLiteral("Seite ") + QString::number(i + 1),
                                                [this, page] { remove(page); }, grid));
            }
        }
        // One placeholder for each page still in work, behind the finished ones in the same grid.
        for (qint64 i = 0; i < processing; ++i)
            layout->addWidget(new ProcessingThumb(grid));
        column->addWidget(grid);
    } else {
        auto* list = new QVBoxLayout;
        list->setSpacing(14);
        for (qsizetype index = 0; index < documents.size(); ++index) {
            // Needs every document to hold at least one page. This page's id is the key under
            // which merge() stores its override.
            const ScanPage first = documents.at(index).first();
            // The first document has none before it to merge with, so index > 0 is false for it.
            list->addWidget(new BatchDocumentRow(
                index, documents.at(index), index > 0, [this, first] { merge(first); },
                [this](const ScanPage& page) { split(page); }, [this](const ScanPage& page) { remove(page); },
                content));
        }
        // Pages in work do not belong to a document yet, so they share one placeholder, and the
        // text beside it is made from their number.
        if (processing > 0) {
            auto* row = new QHBoxLayout;
            row->setSpacing(12);
            auto* thumb = new ProcessingThumb(content);
            thumb->setFixedSize(110, thumb->heightForWidth(110));
            row->addWidget(thumb);
            auto* text = textLabel(ScanSheetText::processing(processing), font(), Theme::secondaryText(), content);
            text->setObjectName(QStringLiteral("processingText"));
            row->addWidget(text);
            row->addStretch();
            list->addLayout(row);
        }
        column->addLayout(list);
    }

    const QList<ScanPage> skipped = this->skipped();
    // The strip appears in both modes, and without skipped pages it is left out altogether.
    if (!skipped.isEmpty())
        column->addWidget(buildSkippedStrip(skipped));
    column->addStretch(1);
    return content;
}

QWidget* ScanSheet::buildSkippedStrip(const QList<ScanPage>& skipped)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("skippedStrip"));
    // The selector names this one frame, so the background and the round corners do not spread to
    // the widgets inside.
    frame->setStyleSheet(QStringLiteral("#skippedStrip { background: rgba(20, 22, 48, 10); border-radius: 14px; }"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);

    auto* labelRow = new QHBoxLayout;
    labelRow->setSpacing(6);
    auto* symbol = new QLabel(frame);
    symbol->setPixmap(Icons::icon(QStringLiteral("eye.slash"), Theme::secondaryText()).pixmap(14, 14));
    labelRow->addWidget(symbol);
    auto* label = textLabel(ScanSheetText::skipped(skipped.size()), scaled(font(), 0.95, QFont::Medium),
                            Theme::secondaryText(), frame);
    label->setObjectName(QStringLiteral("skippedLabel"));
    labelRow->addWidget(label);
    labelRow->addStretch();
    column->addLayout(labelRow);

    auto* strip = new QWidget;
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    for (const ScanPage& page : skipped) {
        auto* cell = new QVBoxLayout;
        cell->setSpacing(4);
        auto* image = new ThumbImage(page, strip);
        // The height is fixed at 90, and the width follows from the aspect, which is width by
        // height.
        image->setFixedSize(int(90 * ThumbImage::aspect), 90);
        image->setOpacity(0.5);
        image->setAccessibleName(QStringLiteral("Leere Seite"));
        cell->addWidget(image, 0, Qt::AlignHCenter);
        auto* keep = new QPushButton(QStringLiteral("Behalten"), strip);
        keep->setObjectName(QStringLiteral("keepButton"));
        keep->setFlat(true);
        keep->setAutoDefault(false);
        keep->setCursor(Qt::PointingHandCursor);
        keep->setFont(scaled(font(), 0.85));
        keep->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }")
                                .arg(Theme::violet().name()));
        connect(keep, &QPushButton::clicked, this, [this, page] { keepPage(page); });
        cell->addWidget(keep, 0, Qt::AlignHCenter);
        row->addLayout(cell);
    }
    row->addStretch();
    auto* scroll = new QScrollArea(frame);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(strip);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // Leaves room for the horizontal scroll bar below the cells, so the buttons are not cut off
    // when it appears. The size hint is complete only now that the cells are in the layout.
    scroll->setFixedHeight(strip->sizeHint().height() + scroll->horizontalScrollBar()->sizeHint().height());
    column->addWidget(scroll);
    return frame;
}

// It is not told what has changed: each part reads its state anew, so repeated calls end in the
// same picture.
void ScanSheet::refresh()
{
    refreshScanners();
    refreshOptions();
    refreshFooter();
    refreshPages();
    refreshBar();
}

void ScanSheet::refreshScanners()
{
    // The rows are built anew on each refresh, even one caused by a click on a row, which is why
    // clear() deletes them later.
    clear(m_scannerList);
    if (m_scanner->scanners().isEmpty()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(spinner(this));
        auto* status = textLabel(m_scanner->status(), scaled(font(), 0.95), Theme::secondaryText(), this);
        status->setObjectName(QStringLiteral("scannerStatus"));
        status->setWordWrap(true);
        row->addWidget(status, 1);
        m_scannerList->addLayout(row);
        showAll(row);
        return;
    }
    QList<const ScannerDevice*> devices;
    for (const ScannerController::DevicePtr& device : m_scanner->scanners())
        devices << device.get();
    // The labels are made for the whole list at once and used by position, so entry i belongs to
    // the same device in both lists.
    const QList<ScannerLabel> labels = ScannerLabel::of(devices);
    QList<QWidget*> rows;
    for (qsizetype i = 0; i < devices.size(); ++i) {
        const ScannerController::DevicePtr& device = m_scanner->scanners().at(i);
        auto* row = new ScannerRow(*device, labels.at(i), device == m_scanner->selected(), this);
        // The row holds a weak pointer so that it does not keep a vanished scanner alive; a click
        // after that does nothing.
        connect(row, &ScannerRow::clicked, this, [this, weak = std::weak_ptr<ScannerDevice>(device)] {
            if (const auto device = weak.lock())
                m_scanner->select(device);
        });
        m_scannerList->addWidget(row);
        row->show();
        rows << row;
    }
    // New widgets join the end of the tab order, so the rows are moved in front of the first mode
    // button, where they are seen.
    tabBefore(m_modeGroup->button(0), rows);
}

void ScanSheet::refreshOptions()
{
    // Without a selected scanner there is nothing to set, and during a scan the options stay
    // visible but cannot be changed.
    m_options->setVisible(m_scanner->selected() != nullptr);
    m_options->setEnabled(!m_scanner->isScanning());

    {
        // Signals are blocked while the state is copied in, so nothing connected to the group
        // takes it for a choice by the user.
        const QSignalBlocker block(m_modeGroup);
        m_modeGroup->button(m_mode == Mode::batch ? 1 : 0)->setChecked(true);
    }
    m_modeExplanation->setText(m_mode == Mode::batch
        ? QStringLiteral("Mehrere Dokumente auf einmal. Jedes Blatt wird ein eigenes Dokument, außer Folgeseiten "
                         "(„Seite 2 von 3“). Ein leeres Blatt trennt immer.")
        : QStringLiteral("Alle Seiten werden ein Dokument."));

    // buildSettings() gave the box a QHBoxLayout, so the cast holds. The layout is kept and only
    // its contents change.
    auto* sourceRow = static_cast<QHBoxLayout*>(m_sourceBox->layout());
    clear(sourceRow);
    // The group is a child of the box but not part of the layout, so clear() misses it, and each
    // refresh would leave one more behind. It is deleted later because its own signal may have led
    // here.
    for (QButtonGroup* old : m_sourceBox->findChildren<QButtonGroup*>(Qt::FindDirectChildrenOnly))
        old->deleteLater();
    const QList<Source>& sources = m_scanner->availableSources();
    // Two or more sources give a choice, a single one is just named, and with none the scanner's
    // status takes their place.
    if (sources.size() >= 2) {
        QList<std::pair<QString, QIcon>> segments;
        for (const Source source : sources)
            segments.append({sourceName(source), Icons::icon(sourceSymbol(source))});
        QButtonGroup* group = segmented(m_sourceBox, sourceRow, segments, QStringLiteral("source-"));
        // -1 when the current source is not in the list; then no button is checked.
        const qsizetype current = sources.indexOf(m_scanner->source());
        if (current >= 0)
            group->button(int(current))->setChecked(true);
        // The capture copies the list, although sources is a reference. The ids therefore still
        // match these buttons if the controller's list changes before the click.
        connect(group, &QButtonGroup::idClicked, this, [this, sources](int id) {
            if (id >= 0 && id < sources.size())
                m_scanner->setSource(sources.at(id));
        });
        QList<QWidget*> buttons;
        for (QAbstractButton* button : group->buttons())
            buttons << button;
        tabBefore(m_duplex, buttons);
    } else if (sources.size() == 1) {
        auto* symbol = new QLabel(m_sourceBox);
        symbol->setPixmap(Icons::icon(sourceSymbol(sources.first())).pixmap(16, 16));
        sourceRow->addWidget(symbol);
        auto* name = textLabel(sourceName(sources.first()), scaled(font(), 0.95), {}, m_sourceBox);
        name->setObjectName(QStringLiteral("sourceName"));
        sourceRow->addWidget(name);
        sourceRow->addStretch();
    } else {
        // The layout outlives its contents, and segmented() may have left its spacing at 0.
        sourceRow->setSpacing(6);
        // Busy only while the sheet still tries to reach the scanner: after a
        // failed connection nothing runs until "Erneut verbinden".
        if (!m_scanner->connectionFailed())
            sourceRow->addWidget(spinner(m_sourceBox));
        auto* status = textLabel(m_scanner->status(), scaled(font(), 0.95), Theme::secondaryText(), m_sourceBox);
        status->setObjectName(QStringLiteral("sourceStatus"));
        status->setWordWrap(true);
        sourceRow->addWidget(status, 1);
    }

    showAll(sourceRow);
    // The box depends on both the source and the scanner: a scanner capable of duplex still hides
    // it on the flatbed.
    m_duplex->setVisible(m_scanner->source() == Source::feeder && m_scanner->supportsDuplex());
    {
        // toggled is also sent by setChecked(), so without the block this refresh would call
        // setDuplex() on the controller.
        const QSignalBlocker block(m_duplex);
        m_duplex->setChecked(m_scanner->duplex());
    }
    {
        const QSignalBlocker block(m_colorGroup);
        m_colorGroup->button(m_scanner->colorMode() == ColorMode::gray ? 1 : 0)->setChecked(true);
    }
    {
        const QSignalBlocker block(m_resolution);
        // findData() gives -1 for a resolution that is not among the entries, such as 150, and the
        // box then shows no choice.
        m_resolution->setCurrentIndex(m_resolution->findData(int(m_scanner->resolution())));
    }
}

void ScanSheet::refreshFooter()
{
    const std::optional<QString>& error = m_scanner->lastError();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    // The symbol and the text are both children of the panel, so the search starts at the label's
    // parent.
    if (QWidget* symbol = m_error->parentWidget()->findChild<QWidget*>(QStringLiteral("lastErrorSymbol")))
        symbol->setVisible(error.has_value());
    m_reconnect->setVisible(m_scanner->connectionFailed());
}

ScanSheet::EmptyText ScanSheet::emptyText(const ScannerController& scanner, Mode mode)
{
    // The order decides which text wins. A scanner that is neither connected nor ready gets the
    // hint to reconnect, as that test comes first, and the instructions for placing paper need all
    // three tests to be passed.
    if (scanner.isScanning())
        return {scanner.status(), QStringLiteral(" ")};
    if (scanner.connectionFailed())
        return {QStringLiteral("Keine Verbindung zum Scanner"),
            QStringLiteral("Drück „Erneut verbinden“, sobald er eingeschaltet ist.")};
    if (!scanner.isReady())
        return {QStringLiteral("Der Scanner ist noch nicht bereit"), scanner.status()};
    const QString headline = scanner.source() == Source::feeder
        ? QStringLiteral("Leg die Blätter in den Einzug und drück Scannen")
        : QStringLiteral("Leg das Dokument auf das Glas und drück Scannen");
    if (mode == Mode::batch)
        return {headline,
            QStringLiteral("Kestrovalen trennt den Stapel in einzelne Dokumente. Du kannst das vor dem Sichern ändern.")};
    return {headline, scanner.status()};
}

void ScanSheet::refreshPages()
{
    const bool scanning = m_scanner->isScanning();
    const bool feeder = m_scanner->source() == Source::feeder;
    // Pages in work count as content, so the placeholders replace the hint before the first page
    // is finished.
    const bool empty = m_scanner->pages().isEmpty() && m_scanner->processing() == 0;

    const int symbolSize = 64;
    m_emptySymbol->setPixmap(Icons::pixmap(feeder ? QStringLiteral("tray.and.arrow.down") : QStringLiteral("doc.viewfinder"),
                                           symbolSize, Theme::accent(QRectF(0, 0, symbolSize, symbolSize)),
                                           devicePixelRatioF()));
    if (auto* pulse = m_emptySymbol->findChild<QPropertyAnimation*>(QStringLiteral("pulse"))) {
        // This runs on every refresh, so the animation is touched only when it has to begin or
        // end.
        if (scanning && empty && pulse->state() != QAbstractAnimation::Running) {
            pulse->start();
        } else if (!(scanning && empty) && pulse->state() == QAbstractAnimation::Running) {
            pulse->stop();
            // Stopping leaves the opacity wherever the animation was, perhaps at 0.35, so it is
            // set back to full.
            static_cast<QGraphicsOpacityEffect*>(m_emptySymbol->graphicsEffect())->setOpacity(1.0);
        }
    }
    const EmptyText texts = emptyText(*m_scanner, m_mode);
    m_emptyHeadline->setText(texts.headline);
    m_emptyDetail->setText(texts.detail);

    if (empty) {
        m_region->setCurrentIndex(0);
        // takeWidget() passes ownership to the caller, so the content is deleted here. With it
        // gone, the next page forces a rebuild even if the stored key should match.
        if (QWidget* old = m_scroll->takeWidget())
            old->deleteLater();
        return;
    }

    // Rebuilt only when what it shows changed, not for every status line.
    QStringList key {rawValue(m_mode), QString::number(m_scanner->processing())};
    for (const ScanPage& page : m_scanner->pages())
        key << page.id.toString(QUuid::WithoutBraces);
    // The bars keep the three groups of ids apart. Single mode with one page in work and a kept
    // page A gives "single,1,A,|,|,A". Whatever else the content comes to depend on has to go into
    // the key too.
    key << QStringLiteral("|");
    // The order of a QHash is not fixed; a different order for the same entries costs one needless
    // rebuild and nothing more.
    for (auto it = m_overrides.cbegin(); it != m_overrides.cend(); ++it)
        key << it.key().toString(QUuid::WithoutBraces) + (it.value() ? QLatin1Char('+') : QLatin1Char('-'));
    key << QStringLiteral("|");
    for (const QUuid& id : m_keep)
        key << id.toString(QUuid::WithoutBraces);
    const QString joined = key.join(QLatin1Char(','));
    m_region->setCurrentIndex(1);
    // The widget is tested as well, because the key stays on the scroll area after its content has
    // been removed.
    if (m_scroll->widget() && m_scroll->property("contentKey").toString() == joined)
        return;
    m_scroll->setProperty("contentKey", joined);
    // Read before the content is taken out, since the bar's range depends on it. The value set
    // again below is limited to the new range, so with fewer pages it ends at the bottom.
    const int scrolled = m_scroll->verticalScrollBar()->value();
    if (QWidget* old = m_scroll->takeWidget()) {
        old->hide();
        // Deleted later, as the button whose click caused this refresh may be inside.
        old->deleteLater();
    }
    QWidget* content = buildPageContent();
    m_scroll->setWidget(content);
    m_scroll->verticalScrollBar()->setValue(scrolled);
    // The pages come in the tab order before the buttons below them.
    QList<QWidget*> focusable;
    for (QWidget* widget : content->findChildren<QWidget*>()) {
        if (widget->focusPolicy() != Qt::NoFocus)
            focusable << widget;
    }
    // The cancel button is the first one below the pages, so the order leads through the pages and
    // then into the bar.
    tabBefore(m_cancel, focusable);
}

void ScanSheet::refreshBar()
{
    const bool scanning = m_scanner->isScanning();
    const bool pagesEmpty = m_scanner->pages().isEmpty();
    const bool feeder = m_scanner->source() == Source::feeder;
    // Derived once and used for the label, the enabled state and finish(), so the number on the
    // button matches what is imported.
    m_shownDocuments = documents();

    m_discard->setVisible(!pagesEmpty);
    // While a scan or the processing runs, more pages may still arrive and would land in the list
    // just emptied.
    m_discard->setEnabled(!scanning && m_scanner->processing() == 0);
    m_stop->setVisible(scanning);

    m_scan->setText(scanLabel(m_scanner->source(), pagesEmpty));
    m_scan->setIcon(Icons::icon(feeder ? QStringLiteral("tray.and.arrow.down") : QStringLiteral("scanner")));
    m_scan->setEnabled(m_scanner->isReady() && !scanning);

    m_finish->setVisible(!pagesEmpty);
    m_finish->setText(finishLabel(m_mode, m_shownDocuments));
    // With nothing but skipped blank pages the button is visible but disabled: there are pages,
    // yet no document to hand over.
    m_finish->setEnabled(!scanning && m_scanner->processing() < 1 && !m_shownDocuments.isEmpty());

    // Return scans until there are pages, then finishes; Strg+S scans more.
    // While the scanner cannot be reached it connects again, the one thing
    // that leads on, and the sheet opens on it.
    QPushButton* byDefault = !pagesEmpty ? m_finish : m_scanner->connectionFailed() ? m_reconnect : m_scan;
    // The other buttons lose the role before the new one gets it, so no two of them are the
    // default at once.
    for (QPushButton* button : {m_scan, m_finish, m_reconnect}) {
        if (button != byDefault)
            button->setDefault(false);
    }
    byDefault->setDefault(true);
    // Without pages Return already scans, so the shortcut is needed only once the finish button
    // has taken over that role.
    m_scanMore->setEnabled(!pagesEmpty);
}

} // namespace kestrovalen
