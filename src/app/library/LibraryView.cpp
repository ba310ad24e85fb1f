/*
 * Lays out the library page and keeps it in step with the model. Signals for documents, selection
 * and filters go through a zero timer that merges them, while a search change calls refresh()
 * directly. refresh() asks the model for the visible positions, writes heading and count from
 * them, and then shows either the grid or the empty state in the stack. The filter bar listens to
 * the model by itself and is not touched here.
 */
#include "app/library/LibraryView.h"

#include "app/library/DocumentGrid.h"
#include "app/library/FilterBar.h"
#include "app/look/EmptyLibrary.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"

#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrovalen {

QString LibraryView::heading(const QString& title, const QString& search)
{
    if (search.isEmpty())
        return title;
    return QStringLiteral("Suche: „") + search + QStringLiteral("“");
}

QString LibraryView::countLine(qsizetype count)
{
    return Formatters::counted(count, QStringLiteral("Dokument"), QStringLiteral("Dokumente"));
}

LibraryView::LibraryView(AppModel* model, const QString& title, std::optional<DocumentKind> kind, OpenDocument open,
                         QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_title(title)
    , m_heading(new QLabel(this))
    , m_count(new QLabel(this))
    , m_filters(new FilterBar(model, kind, this))
    , m_stack(new QStackedWidget(this))
    , m_grid(new DocumentGrid(model, std::move(open), m_stack))
    , m_empty(new EmptyLibrary(model, false, m_stack))
{
    setObjectName(QStringLiteral("libraryView"));
    setWindowTitle(title);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 20, 0);
    column->setSpacing(22);

    auto* head = new QVBoxLayout;
    head->setSpacing(4);
    m_heading->setObjectName(QStringLiteral("libraryHeading"));
    // The heading contains what the user typed. Left to guess the format, a QLabel could take a
    // search such as "<b>x</b>" for rich text and not show the characters typed.
    m_heading->setTextFormat(Qt::PlainText);
    QFont headingFont = font();
    headingFont.setPointSizeF(font().pointSizeF() * 2.1);
    headingFont.setWeight(QFont::Bold);
    m_heading->setFont(headingFont);
    m_count->setObjectName(QStringLiteral("libraryCount"));
    QPalette secondary = m_count->palette();
    secondary.setColor(QPalette::WindowText, Theme::secondaryText());
    m_count->setPalette(secondary);
    head->addWidget(m_heading);
    head->addWidget(m_count);
    column->addLayout(head);
    column->addWidget(m_filters);
    m_stack->addWidget(m_grid);
    m_stack->addWidget(m_empty);
    column->addWidget(m_stack, 1);

    // Several model changes in one turn of the event loop refresh once.
    const auto later = [this] {
        if (m_pending)
            return;
        m_pending = true;
        // With the view as context, the timer does not fire into a view that has been destroyed.
        QTimer::singleShot(0, this, [this] {
            // Cleared before refresh(), so that a change arriving during the refresh schedules
            // another one and is not lost.
            m_pending = false;
            refresh();
        });
    };
    for (auto signal : {&AppModel::documentsChanged, &AppModel::selectionChanged, &AppModel::filterYearChanged,
                        &AppModel::filterIssuerChanged, &AppModel::filterTagChanged})
        connect(model, signal, this, later);
    // A keystroke in the search field updates at once.
    connect(model, &AppModel::searchChanged, this, &LibraryView::refresh);
    refresh();
}

void LibraryView::refresh()
{
    QList<qsizetype> shown = m_model->visiblePositions();
    const QString& search = m_model->search();
    m_heading->setText(heading(m_title, search));
    m_count->setText(countLine(shown.size()));
    if (shown.isEmpty()) {
        m_empty->setSearching(!search.isEmpty());
        m_stack->setCurrentWidget(m_empty);
        // The grid is emptied as well as hidden, so it keeps no cards of documents that are no
        // longer visible.
        m_grid->setDocuments({});
    } else {
        // The list is moved from here, so the count line above has to read its size first.
        m_grid->showPositions(std::move(shown));
        m_stack->setCurrentWidget(m_grid);
    }
}

} // namespace kestrovalen
