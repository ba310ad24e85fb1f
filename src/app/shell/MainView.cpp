#include "app/shell/MainView.h"

#include "app/dashboard/PayslipDashboard.h"
#include "app/detail/DocumentDetailView.h"
#include "app/import/ReviewSheet.h"
#include "app/library/DocumentGrid.h"
#include "app/library/LibraryView.h"
#include "app/library/OverviewView.h"
#include "app/look/Icons.h"
#include "app/look/Notice.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/scan/ScanSheet.h"
#include "app/share/ShareSheet.h"
#include "app/shell/Sidebar.h"
#include "app/shell/StatusViews.h"
#include "app/shell/SyncNotice.h"

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrovalen {

MainView::Route MainView::route(const std::optional<SidebarItem>& selection, const QString& search,
    const QList<Document>& documents)
{
    (void)documents;
    if (!selection || selection->which == SidebarItem::Case::overview)
        return Route::overview;
    if (selection->which == SidebarItem::Case::kind && selection->kind == DocumentKind::payslip && search.isEmpty())
        return Route::dashboard;
    return Route::library;
}

QList<QUrl> MainView::droppedFiles(const QList<QUrl>& urls)
{
    QList<QUrl> files;
    for (const QUrl& url : urls) {
        if (url.isLocalFile())
            files << url;
    }
    return files;
}

MainView::MainView(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("mainView"));
    setAcceptDrops(true);

    // Sidebar column: search, the list, the account badge. The rows keep
    // their own inset inside the list.
    constexpr int sideMargin = 4;
    auto* sideColumn = new QWidget(this);
    sideColumn->setObjectName(QStringLiteral("sidebarColumn"));
    sideColumn->setMaximumWidth(280);
    auto* sideLayout = new QVBoxLayout(sideColumn);
    sideLayout->setContentsMargins(sideMargin, 14, sideMargin, 0);
    sideLayout->setSpacing(8);
    m_search = new QLineEdit(sideColumn);
    m_search->setObjectName(QStringLiteral("search"));
    m_search->setPlaceholderText(QStringLiteral("Suchen in allen Dokumenten"));
    m_search->setAccessibleName(QStringLiteral("Suchen"));
    QAction* magnifier = m_search->addAction(Icons::icon(QStringLiteral("magnifyingglass")), QLineEdit::LeadingPosition);
    magnifier->setText(QStringLiteral("Suchen"));
    connect(magnifier, &QAction::triggered, m_search, [this] {
        m_search->setFocus(Qt::OtherFocusReason);
        m_search->selectAll();
    });
    // A clear button of our own that takes room only once there is text to
    // clear: Qt's keeps its room while it is invisible, cutting the prompt.
    QAction* clear = m_search->addAction(Icons::icon(QStringLiteral("xmark.circle.fill"), Theme::secondaryText()),
                                         QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("clearSearch"));
    clear->setText(QStringLiteral("Suche leeren"));
    clear->setToolTip(QStringLiteral("Suche leeren"));
    clear->setVisible(false);
    connect(clear, &QAction::triggered, m_search, &QLineEdit::clear);
    connect(m_search, &QLineEdit::textChanged, clear, [clear](const QString& text) { clear->setVisible(!text.isEmpty()); });
    // The column never gets so narrow that the prompt, the field's only
    // label, is cut. Beside the prompt the field keeps its frame, the
    // symbol's button and its gap (a small icon and 6, and a quarter of that),
    // and two pixels a side, as QLineEdit lays them out.
    QStyleOptionFrame field;
    field.initFrom(m_search);
    field.rect = QRect(0, 0, 200, 30);
    field.lineWidth = m_search->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &field, m_search);
    const int frame = 200 - m_search->style()->subElementRect(QStyle::SE_LineEditContents, &field, m_search).width();
    const int button = m_search->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, m_search) + 6;
    const int prompt = m_search->fontMetrics().horizontalAdvance(m_search->placeholderText());
    sideColumn->setMinimumWidth(std::max(210, prompt + frame + button + button / 4 + 2 * 2 + 2 * sideMargin));
    m_sidebar = new Sidebar(model, sideColumn);
    sideLayout->addWidget(m_search);
    sideLayout->addWidget(m_sidebar, 1);
    auto* badge = new AccountBadge(model, sideColumn);
    sideLayout->addWidget(badge);

    // Detail column: the toolbar row above the navigation stack.
    auto* detailColumn = new QWidget(this);
    auto* detailLayout = new QVBoxLayout(detailColumn);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    auto* toolbar = new QWidget(detailColumn);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    auto* toolbarLayout = new QHBoxLayout(toolbar);
    // The bottom leaves room for the "Scannen" button's shadow.
    toolbarLayout->setContentsMargins(14, 10, 16, 12);
    toolbarLayout->setSpacing(10);
    m_back = new QPushButton(Icons::icon(QStringLiteral("chevron.left")), QStringLiteral("Zurück"), toolbar);
    m_back->setObjectName(QStringLiteral("back"));
    m_back->setFlat(true);
    m_back->setVisible(false);
    auto* sync = new SyncIndicator(model, toolbar);
    auto* import = new QPushButton(Icons::icon(QStringLiteral("square.and.arrow.down")), QStringLiteral("Importieren"), toolbar);
    import->setObjectName(QStringLiteral("importButton"));
    import->setToolTip(QStringLiteral("PDF oder Bild importieren (Strg+O)"));
    auto* scan = new QPushButton(Icons::icon(QStringLiteral("scanner"), Qt::white), QStringLiteral("Scannen"), toolbar);
    scan->setObjectName(QStringLiteral("scanButton"));
    scan->setToolTip(QStringLiteral("Mit dem Scanner scannen (Strg+N)"));
    PrimaryButtonStyle::apply(scan);
    // The sheet that saved a document is gone with it: this says it was saved.
    m_saved = new Notice(toolbar);
    m_saved->setObjectName(QStringLiteral("savedNotice"));
    m_saved->setWordWrap(false);
    m_savedShown = new QTimer(this);
    m_savedShown->setSingleShot(true);
    m_savedShown->setInterval(6000);
    connect(m_savedShown, &QTimer::timeout, m_saved, &QWidget::hide);
    toolbarLayout->addWidget(m_back);
    toolbarLayout->addWidget(sync);
    toolbarLayout->addWidget(m_saved, 1);
    toolbarLayout->addStretch(1);
    toolbarLayout->addWidget(import);
    toolbarLayout->addWidget(scan);
    // Why the sync stopped, and what to do, in words below the toolbar.
    auto* notice = new SyncNotice(model, detailColumn);
    connect(sync, &SyncIndicator::stoppedPressed, notice, &SyncNotice::focusAction);
    m_stack = new QStackedWidget(detailColumn);
    m_stack->setObjectName(QStringLiteral("navigation"));
    detailLayout->addWidget(toolbar);
    detailLayout->addWidget(notice);
    detailLayout->addWidget(m_stack, 1);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(1);
    splitter->addWidget(sideColumn);
    splitter->addWidget(detailColumn);
    splitter->setStretchFactor(1, 1);
    // At its narrowest, so that at the window's smallest size a document's
    // file and inspector keep their room beside it.
    splitter->setSizes({sideColumn->minimumWidth(), 1000});
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    m_dropOverlay = new DropOverlay(this);
    m_dropOverlay->hide();
    m_recognizing = new RecognizingOverlay(model, this);
    m_recognizing->hide();

    connect(m_search, &QLineEdit::textChanged, model, &AppModel::setSearch);
    connect(model, &AppModel::searchChanged, this, [this] {
        if (m_search->text() != m_model->search())
            m_search->setText(m_model->search());
        if (!m_model->search().isEmpty() && m_model->selection() == SidebarItem::overview())
            m_model->setSelection(SidebarItem::all());
        showRoot();
    });
    connect(model, &AppModel::selectionChanged, this, [this] {
        popTo(0);
        showRoot();
    });
    // The section already chosen, chosen again: its page, not the document.
    connect(m_sidebar, &Sidebar::sectionPressed, this, [this] { popTo(0); });
    connect(model, &AppModel::documentsChanged, this, &MainView::showRoot);
    connect(m_back, &QPushButton::clicked, this, [this] { popTo(m_path.size() - 1, true); });
    connect(import, &QPushButton::clicked, this, &MainView::importRequested);
    connect(scan, &QPushButton::clicked, this, [this] { m_model->setShowScanner(true); });
    connect(model, &AppModel::pendingImportsChanged, this, &MainView::updateOverlays);
    connect(model, &AppModel::draftsChanged, this, [this] {
        updateOverlays();
        presentSheets();
    });
    connect(model, &AppModel::documentSaved, this, [this](const Document& document) {
        m_lastSaved = document.id;
        // The run is over and the save chose the page to show: the focus
        // goes to the saved document's card there.
        if (!m_reviewSheet) {
            QTimer::singleShot(0, this, [this, id = document.id] {
                if (!focusCard(id))
                    focusContent();
            });
        }
        m_saved->say(QStringLiteral("Verschlüsselt gesichert: ") + document.title);
        m_savedShown->start();
    });
    connect(model, &AppModel::showScannerChanged, this, &MainView::presentSheets);
    connect(model, &AppModel::shareSelectionChanged, this, &MainView::presentSheets);

    // The window is named after what it shows: the page or the open document.
    connect(m_stack, &QStackedWidget::currentChanged, this, &MainView::followTitle);
    showRoot();
    updateOverlays();
}

void MainView::followTitle()
{
    QWidget* shown = m_stack->currentWidget();
    if (m_titled == shown)
        return;
    if (m_titled)
        disconnect(m_titled, &QWidget::windowTitleChanged, this, &QWidget::setWindowTitle);
    m_titled = shown;
    if (!shown)
        return;
    setWindowTitle(shown->windowTitle());
    connect(shown, &QWidget::windowTitleChanged, this, &QWidget::setWindowTitle);
}

void MainView::showRoot()
{
    const Route route = MainView::route(m_model->selection(), m_model->search(), m_model->documents());
    QString title;
    std::optional<DocumentKind> kind;
    if (const auto& selection = m_model->selection(); selection && selection->which == SidebarItem::Case::kind) {
        kind = selection->kind;
        title = selection->kind.title();
    } else {
        title = QStringLiteral("Alle Dokumente");
    }
    // The same route keeps its view (and its scroll position and hover state).
    const std::pair<Route, QString> key {route, route == Route::library ? title : QString()};
    if (m_shownRoute == key && m_stack->count() > 0)
        return;
    m_shownRoute = key;
    const OpenDocument open = [this](const QUuid& id) { openDocument(id); };
    QWidget* root = nullptr;
    switch (route) {
    case Route::overview:
        root = new OverviewView(m_model, open, m_stack);
        break;
    case Route::dashboard:
        root = new PayslipDashboard(m_model, open, m_stack);
        break;
    case Route::library:
        root = new LibraryView(m_model, title, kind, open, m_stack);
        break;
    }
    if (QWidget* old = m_stack->count() > 0 ? m_stack->widget(0) : nullptr) {
        m_stack->removeWidget(old);
        old->deleteLater();
    }
    m_stack->insertWidget(0, root);
    if (m_path.isEmpty())
        m_stack->setCurrentIndex(0);
    followTitle();
}

void MainView::openDocument(const QUuid& id)
{
    m_path.append(id);
    QWidget* opener = nullptr;
    auto* detail = new DocumentDetailView(m_model, id, [this](const QUuid& next) { openDocument(next); }, m_stack);
    const qsizetype depth = m_path.size();
    connect(detail, &DocumentDetailView::dismissRequested, this, [this, depth] { popTo(depth - 1, true); });
    // The control that opened the document goes with its page. Were the
    // focus still on it, Qt would hand it to the first control of each page
    // on the way, and a screen reader would speak those, not the document.
    if (QWidget* focus = QApplication::focusWidget(); focus && m_stack->isAncestorOf(focus)) {
        opener = focus;
        focus->clearFocus();
    }
    m_openers.append(opener);
    m_stack->addWidget(detail);
    m_stack->setCurrentWidget(detail);
    m_back->setVisible(true);
    detail->focusTitle();
}

void MainView::popTo(qsizetype depth, bool refocus)
{
    depth = std::max<qsizetype>(0, depth);
    if (m_path.size() <= depth)
        return;
    const QUuid left = m_path.at(depth);
    const QPointer<QWidget> opener = m_openers.at(depth);
    while (m_path.size() > depth) {
        m_path.removeLast();
        m_openers.removeLast();
        QWidget* top = m_stack->widget(m_stack->count() - 1);
        m_stack->removeWidget(top);
        top->deleteLater();
    }
    m_stack->setCurrentIndex(m_stack->count() - 1);
    m_back->setVisible(!m_path.isEmpty());
    if (!refocus)
        return;
    QWidget* page = m_stack->currentWidget();
    if (auto* grid = qobject_cast<DocumentGrid*>(opener.data()); grid && grid->isVisible() && grid->focusDocument(left))
        return;
    if (focusCard(left))
        return;
    if (opener && opener->isVisible() && opener->isEnabled()) {
        opener->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (auto* detail = qobject_cast<DocumentDetailView*>(page)) {
        detail->focusTitle();
        return;
    }
    focusContent();
}

bool MainView::focusCard(const QUuid& id)
{
    QWidget* page = m_stack->currentWidget();
    if (id.isNull() || !page)
        return false;
    const QList<DocumentGrid*> grids = page->findChildren<DocumentGrid*>();
    return std::any_of(grids.cbegin(), grids.cend(),
        [&](DocumentGrid* grid) { return grid->isVisible() && grid->focusDocument(id); });
}

void MainView::keyPressEvent(QKeyEvent* event)
{
    // Escape leaves the open document, as "Zurück" does.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && !m_path.isEmpty()) {
        popTo(m_path.size() - 1, true);
        return;
    }
    QWidget::keyPressEvent(event);
}

void MainView::updateOverlays()
{
    const bool recognizing = m_model->pendingImports() >= 1 && m_model->drafts().isEmpty();
    m_recognizing->setVisible(recognizing);
    if (recognizing)
        m_recognizing->raise();
}

void MainView::presentSheets()
{
    // Review: always for the first draft; a new first draft gets a fresh sheet.
    const QList<ImportDraft>& drafts = m_model->drafts();
    if (drafts.isEmpty()) {
        auto* sheet = qobject_cast<ReviewSheet*>(m_reviewSheet.data());
        // A run that ends with a save keeps its sheet until the document is
        // stored and its page shows it: the keyboard then goes from the sheet
        // straight to the saved card, past no control of the page on the way.
        if (sheet && sheet->saving())
            connect(sheet, &ReviewSheet::saveEnded, this, &MainView::closeReview, Qt::UniqueConnection);
        else
            closeReview();
    } else if (!m_reviewSheet || m_reviewDraft != drafts.first().id) {
        if (m_reviewSheet) {
            m_reviewSheet->disconnect(this);
            m_reviewSheet->deleteLater();
        }
        m_reviewDraft = drafts.first().id;
        auto* sheet = new ReviewSheet(m_model, m_reviewDraft, this);
        sheet->setWindowModality(Qt::WindowModal);
        connect(sheet, &QDialog::rejected, this, [this] {
            // Closed by the user while drafts remain: they are all discarded.
            if (!m_model->drafts().isEmpty())
                m_model->discardAll();
        });
        m_reviewSheet = sheet;
        sheet->open();
    }

    if (m_model->showScanner() && !m_scanSheet) {
        auto* sheet = new ScanSheet(m_model, this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        connect(sheet, &QDialog::finished, this, [this] { m_model->setShowScanner(false); });
        m_scanSheet = sheet;
        present(sheet);
    } else if (!m_model->showScanner() && m_scanSheet) {
        m_scanSheet->close();
    }

    if (m_model->shareSelection() && !m_shareSheet) {
        auto* sheet = new ShareSheet(m_model, *m_model->shareSelection(), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        connect(sheet, &QDialog::finished, this, [this] {
            if (m_model->shareSelection())
                m_model->setShareSelection(std::nullopt);
        });
        m_shareSheet = sheet;
        present(sheet);
    } else if (!m_model->shareSelection() && m_shareSheet) {
        m_shareSheet->close();
    }
}

void MainView::closeReview()
{
    QPointer<QWidget> sheet = m_reviewSheet;
    if (!sheet || !m_model->drafts().isEmpty())
        return;
    m_reviewSheet = nullptr;
    // Beneath the sheet the window is inactive, so the card takes the focus
    // unannounced; the window hands it on as it becomes active again.
    if (!focusCard(m_lastSaved))
        focusContent();
    sheet->hide();
    sheet->deleteLater();
}

void MainView::present(QDialog* sheet)
{
    sheet->setWindowModality(Qt::WindowModal);
    QPointer<QWidget> before = QApplication::focusWidget();
    if (before && before->window() != window())
        before = nullptr;
    connect(sheet, &QDialog::finished, this, [this, before] {
        if (before && before->isVisible() && before->isEnabled())
            before->setFocus(Qt::OtherFocusReason);
        else
            focusContent();
    });
    sheet->open();
}

void MainView::focusContent()
{
    const QWidget* focus = QApplication::focusWidget();
    if (focus && focus->window() == window() && focus->isVisible())
        return;
    QWidget* page = m_stack->currentWidget();
    QWidget* grid = page ? page->findChild<DocumentGrid*>() : nullptr;
    QWidget* target = grid && grid->isVisible() ? grid : static_cast<QWidget*>(m_sidebar);
    target->setFocus(Qt::OtherFocusReason);
}

void MainView::dragEnterEvent(QDragEnterEvent* event)
{
    if (!event->mimeData()->hasUrls() || droppedFiles(event->mimeData()->urls()).isEmpty())
        return;
    event->acceptProposedAction();
    m_dropOverlay->setGeometry(rect());
    m_dropOverlay->show();
    m_dropOverlay->raise();
}

void MainView::dragLeaveEvent(QDragLeaveEvent*)
{
    m_dropOverlay->hide();
}

void MainView::dropEvent(QDropEvent* event)
{
    m_dropOverlay->hide();
    event->acceptProposedAction();
    drop(event->mimeData());
}

void MainView::drop(const QMimeData* data)
{
    Q_EMIT filesDropped(droppedFiles(data->urls()));
}

void MainView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_dropOverlay->setGeometry(rect());
    m_recognizing->setGeometry(rect());
}

} // namespace kestrovalen
