/*
 * Turns the account's share links into rows, one per link. Showing the widget starts a load, whose
 * result goes to showLinks; that method stores the list, rebuilds the rows and emits loaded.
 * Revoking a link from its row ends in another load, so rows are replaced as a whole and not
 * edited in place. A preview calls showLinks directly and pins the section, after which load does
 * nothing.
 */
#include "app/share/SharedLinksSection.h"

#include "app/look/AsyncButton.h"
#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/look/SettingsTexts.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/platform/Clock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace kestrovalen {

SharedLinksSection::SharedLinksSection(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_section(new FormSection(QStringLiteral("Geteilte Links"), {}, this))
{
    setObjectName(QStringLiteral("sharedLinks"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_section);
}

void SharedLinksSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    (void)load();
}

void SharedLinksSection::preview(const QList<SharedLink>& links)
{
    // The flag is not reset anywhere in the class, so load() returns an already finished future
    // for the rest of the widget's life.
    m_pinned = true;
    showLinks(links);
}

QFuture<void> SharedLinksSection::load()
{
    if (m_pinned)
        return QtFuture::makeReadyFuture();
    QPointer<SharedLinksSection> self(this);
    // Two quick loads take generations 1 and 2; if the first answers last, 1 no longer equals the
    // current 2 and its list is dropped.
    const quint64 generation = ++m_loadGeneration;
    return continueLater(m_model->sharedLinks(), this, [self, generation](const QList<SharedLink>& links) {
        if (self && generation == self->m_loadGeneration)
            self->showLinks(links);
    });
}

void SharedLinksSection::showLinks(const QList<SharedLink>& links)
{
    m_links = links;
    m_loaded = true;
    // Without this, a reload would add the same links below the old rows.
    m_section->clearRows();
    if (links.isEmpty()) {
        auto* empty = FormSection::secondaryLabel(
            QStringLiteral("Noch keine. Teile Dokumente aus der Bibliothek mit „Per Link teilen …“."), nullptr, -0.5);
        empty->setObjectName(QStringLiteral("noLinks"));
        empty->setWordWrap(true);
        m_section->addRow(empty);
    }
    // Read once, so that all rows are judged against the same moment.
    const QDateTime now = m_model->services().clock ? m_model->services().clock->now() : QDateTime::currentDateTimeUtc();
    for (const SharedLink& link : links) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("sharedLink"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        auto* icon = new QLabel(row);
        if (link.live)
            icon->setPixmap(Icons::pixmap(
                QStringLiteral("link"), 18, Theme::accent(QRectF(0, 0, 18, 18)), row->devicePixelRatioF()));
        else
            icon->setPixmap(Icons::icon(QStringLiteral("link.badge.plus"), Theme::secondaryText()).pixmap(18, 18));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(
            FormSection::plainLabel(QStringLiteral("Erstellt ") + Formatters::shortDateTime(link.createdAt), row));
        auto* status = FormSection::secondaryLabel(SettingsTexts::linkStatus(link, now), row, -0.5);
        status->setObjectName(QStringLiteral("linkStatus"));
        texts->addWidget(status);
        line->addWidget(icon);
        line->addLayout(texts, 1);
        if (link.live) {
            // The handler runs long after this loop, so it holds its own copy of the id and not a
            // reference into the list.
            const QString id = link.id;
            auto* revoke = new AsyncButton(QStringLiteral("Zurückziehen"), [this, id] {
                // The section may be gone when the revocation ends, hence the guarded pointer. The
                // continuation returns a future itself; unwrap() joins the two, so the button's
                // future finishes only after the reload.
                QPointer<SharedLinksSection> self(this);
                // Loaded again whether or not the revocation worked.
                return continueLater(m_model->revokeShare(id), this, [self]() -> QFuture<void> {
                    return self ? self->load() : QtFuture::makeReadyFuture();
                }).unwrap();
            }, row);
            revoke->setObjectName(QStringLiteral("revokeLink"));
            line->addWidget(revoke);
        }
        m_section->addRow(row);
    }
    Q_EMIT loaded();
}

} // namespace kestrovalen
