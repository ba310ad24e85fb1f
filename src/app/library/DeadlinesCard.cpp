/*
 * Shows the upcoming deadlines of the model's documents as clickable rows and hides itself when
 * there are none. Each refresh() throws the old rows away and builds new ones from Figures, taking
 * a single reading of the clock for the selection, the urgency and the relative texts, so that
 * they agree with one another. A click on a row passes the document's id to the callback given to
 * the constructor.
 */
#include "app/library/DeadlinesCard.h"

#include "app/dashboard/Figures.h"
#include "app/look/DashLook.h"
#include "app/look/FocusKeeper.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/platform/Clock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kestrovalen {

DeadlinesCard::DeadlinesCard(AppModel* model, OpenDocument open, QWidget* parent)
    : Card(18, parent)
    , m_model(model)
    , m_open(std::move(open))
{
    setObjectName(QStringLiteral("deadlines"));
    contentLayout()->setSpacing(10);
    refresh();
}

void DeadlinesCard::refresh()
{
    FocusKeeper::rebuilding(this);
    QVBoxLayout* column = contentLayout();
    // takeAt() hands over the layout item, so it is deleted here. Its widget is a separate object:
    // it is hidden at once, because deleteLater() leaves it alive until control returns to the
    // event loop.
    while (QLayoutItem* item = column->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const QDateTime now = m_model->services().clock->now();
    const QList<Deadline> upcoming = Figures::upcomingDeadlines(m_model->documents(), now);
    // Set before the early return, so rowCount() is 0 for a hidden card.
    m_rows = int(upcoming.size());
    setVisible(!upcoming.isEmpty());
    if (upcoming.isEmpty())
        return;

    column->addWidget(DashLook::label(QStringLiteral("Fristen"), DashLook::headline(), palette().color(QPalette::WindowText), this));
    for (const Deadline& deadline : upcoming) {
        const bool urgent = Figures::urgent(deadline, now);
        auto* row = new DashLook::PlainRow(this, 6);
        row->setObjectName(QStringLiteral("deadline"));
        row->setHoverHighlight(true);
        row->row()->setContentsMargins(4, 3, 4, 3);
        row->row()->setSpacing(10);
        auto* symbol = DashLook::symbol(Figures::deadlineSymbol(deadline.kind), urgent ? Theme::amber() : Theme::violet(), 16, row);
        row->row()->addWidget(symbol);
        auto* title = DashLook::elided(deadline.title, DashLook::callout(), palette().color(QPalette::WindowText), row);
        // Ignored lets the layout make the title narrower than its text, so a long title cannot
        // widen the card.
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        title->setObjectName(QStringLiteral("title"));
        row->row()->addWidget(title, 1);
        auto* when = DashLook::label(Figures::relative(deadline.date, now), DashLook::font(13, QFont::Normal, true),
                                     urgent ? Theme::amber().darker(125) : Theme::secondaryText(), row);
        when->setObjectName(QStringLiteral("relative"));
        row->row()->addWidget(when);
        row->setAccessibleName(deadline.title);
        row->setAccessibleDescription(when->text());
        // The handler runs long after the loop, so it captures a copy of the id and not the loop's
        // reference.
        const QUuid document = deadline.document;
        connect(row, &QAbstractButton::clicked, this, [this, document] {
            if (m_open)
                m_open(document);
        });
        column->addWidget(row);
    }
}

} // namespace kestrovalen
