/*
 * Lays out a dialog of fixed width for one invitation and keeps it in step with the EmployerJoin
 * it owns. The constructor builds the widgets once; refresh() then sets texts, visibility and the
 * accept button from the join's state, at construction and on each changed() signal. Loading
 * starts with the first show, not with construction. Every refresh ends in fitHeight(), because
 * the wrapped texts and the visible parts decide the height.
 */
#include "app/employer/JoinSheet.h"

#include "app/employer/EmployerJoin.h"
#include "app/look/AsyncButton.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/SheetParts.h"
#include "app/look/Theme.h"
#include "app/model/Formatters.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovalen {

using namespace SheetParts;

JoinSheet::JoinSheet(AppModel* model, model::JoinCode code, QWidget* parent)
    : QDialog(parent)
    , m_join(new EmployerJoin(model, std::move(code), this))
{
    setObjectName(QStringLiteral("joinSheet"));
    setWindowTitle(QStringLiteral("Einladung"));
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(16);
    // The height follows the wrapped lines (fitHeight), not the layout's
    // minimum, which counts every wrapped label as one line.
    column->setSizeConstraint(QLayout::SetNoConstraint);

    auto* symbol = new QLabel(this);
    symbol->setPixmap(Icons::pixmap(QStringLiteral("building.2.fill"), 50, Theme::violet(), devicePixelRatioF()));
    column->addWidget(symbol, 0, Qt::AlignLeft);

    // One parent for headline, explanation, employee and server notice, so refresh() can hide them
    // together once the user has joined.
    m_invitationBlock = new QWidget(this);
    auto* block = new QVBoxLayout(m_invitationBlock);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(16);
    m_headline = plainLabel(QString(), m_invitationBlock);
    m_headline->setObjectName(QStringLiteral("joinHeadline"));
    m_headline->setWordWrap(true);
    setFontScale(m_headline, 2.2, QFont::Bold);
    m_explanation = plainLabel(QString(), m_invitationBlock);
    m_explanation->setObjectName(QStringLiteral("joinExplanation"));
    m_explanation->setWordWrap(true);
    setSecondary(m_explanation);
    auto* employeeRow = new QHBoxLayout;
    auto* employeeLabel = plainLabel(QStringLiteral("Eingeladen als"), m_invitationBlock);
    setSecondary(employeeLabel);
    m_employee = plainLabel(QString(), m_invitationBlock);
    m_employee->setObjectName(QStringLiteral("joinEmployee"));
    m_employee->setWordWrap(true);
    employeeRow->addWidget(employeeLabel, 0, Qt::AlignTop);
    employeeRow->addSpacing(12);
    employeeRow->addWidget(m_employee, 1, Qt::AlignTop);
    m_otherServer = plainLabel(QString(), m_invitationBlock);
    m_otherServer->setObjectName(QStringLiteral("joinOtherServer"));
    m_otherServer->setWordWrap(true);
    setFontScale(m_otherServer, 0.95);
    setSecondary(m_otherServer);
    block->addWidget(m_headline);
    block->addWidget(m_explanation);
    block->addLayout(employeeRow);
    block->addWidget(m_otherServer);
    column->addWidget(m_invitationBlock);

    m_joinedLine = new StatusLine(QStringLiteral("checkmark.seal.fill"), Theme::teal(), this);
    m_joinedLine->setObjectName(QStringLiteral("joinJoined"));
    column->addWidget(m_joinedLine);
    m_loading = spinner(this);
    column->addWidget(m_loading, 0, Qt::AlignLeft);
    m_error = new StatusLine(QStringLiteral("xmark.circle.fill"), Theme::rose(), this);
    m_error->setObjectName(QStringLiteral("joinError"));
    column->addWidget(m_error);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_later = new QPushButton(QStringLiteral("Nicht jetzt"), this);
    m_later->setObjectName(QStringLiteral("joinLater"));
    // Push buttons in a QDialog are auto-default, so one of them could become the button that
    // Return presses. Turned off here and on the accept button, so that neither answer becomes the
    // default by itself.
    m_later->setAutoDefault(false);
    connect(m_later, &QPushButton::clicked, this, &QDialog::reject);
    // The button receives the future of accept(), which ends only after the join has updated its
    // state and emitted changed().
    m_accept = new AsyncButton(QStringLiteral("Annehmen"), [this] { return m_join->accept(); }, this);
    m_accept->setObjectName(QStringLiteral("joinAccept"));
    PrimaryButtonStyle::apply(m_accept);
    m_accept->setAutoDefault(false);
    m_done = new QPushButton(QStringLiteral("Fertig"), this);
    m_done->setObjectName(QStringLiteral("joinDone"));
    PrimaryButtonStyle::apply(m_done);
    // The one default button of the sheet; refresh() shows it only after joining, when closing is
    // all that is left to do.
    m_done->setDefault(true);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(m_later);
    buttons->addWidget(m_accept);
    buttons->addWidget(m_done);
    column->addLayout(buttons);

    connect(m_join, &EmployerJoin::changed, this, &JoinSheet::refresh);
    // No signal has come yet, so the first state is set by hand: with neither invitation nor error
    // the spinner shows, "Nicht jetzt" can be pressed and "Annehmen" is disabled.
    refresh();
}

void JoinSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    fitHeight();
    // A window can get several show events, for example when it is restored after being minimised.
    // m_loaded records that loading was started, not that it succeeded, so showing the sheet again
    // does not repeat a failed load.
    if (m_loaded)
        return;
    m_loaded = true;
    m_join->load();
}

void JoinSheet::refresh()
{
    const EmployerJoin& join = *m_join;
    const std::optional<CompanyInvitation>& invitation = join.invitation();
    // Without an invitation the texts are left as they are; the visibility rules below hide every
    // label that is filled here.
    if (invitation) {
        const QString company = invitation->company;
        m_headline->setText(company + QStringLiteral(" möchte dir deine Abrechnungen schicken."));
        m_explanation->setText(
            QStringLiteral("Sie kommen Ende-zu-Ende verschlüsselt in deinen Kestrovalen; nur du kannst sie öffnen, auch ")
            + company + QStringLiteral(" nicht. Solange du verbunden bist und ") + company
            + QStringLiteral(" Kestrovalen Business nutzt, ist Kestrovalen Plus für dich kostenlos."));
        m_employee->setText(invitation->employee);
        // One sentence for two uses: the visible label gets the host as changed by
        // Formatters::unbroken, while the accessible name gets it unchanged for screen readers.
        const auto otherServer = [](const QString& host) {
            return QStringLiteral("Abrechnungen kommen vom Server der Firma (") + host
                + QStringLiteral("); deine Dokumente bleiben auf deinem Server.");
        };
        m_otherServer->setText(otherServer(Formatters::unbroken(join.host())));
        m_otherServer->setAccessibleName(otherServer(join.host()));
        m_joinedLine->display(QStringLiteral("Verbunden. Abrechnungen von ") + company
            + QStringLiteral(" erscheinen ab jetzt automatisch in Kestrovalen."));
    }
    m_invitationBlock->setVisible(invitation && !join.joined());
    // This label lies inside m_invitationBlock, so its own rule only matters while the block is
    // visible; after joining it disappears with the block.
    m_otherServer->setVisible(invitation && join.otherServer());
    m_joinedLine->setVisible(invitation && join.joined());
    // Loading is over once there is an invitation or an error. During accept() the invitation is
    // already there, so this spinner stays hidden.
    m_loading->setVisible(!invitation && !join.error());
    m_error->display(join.error());
    m_later->setVisible(!join.joined());
    m_accept->setVisible(!join.joined());
    // While the button's own action runs, its enabled state is left alone. Otherwise it needs an
    // invitation and no attempt under way, so it stays disabled after a failed load but can be
    // pressed again after a failed join.
    if (!m_accept->isRunning())
        m_accept->setEnabled(invitation && !join.working());
    m_done->setVisible(join.joined());
    // "Annehmen" has just been hidden and cannot keep the focus, so the button that takes its
    // place gets it.
    if (join.joined())
        m_done->setFocus();
    fitHeight();
}

void JoinSheet::fitHeight()
{
    // Drops the sizes the layout has cached, so that texts and visibility changed just before are
    // counted. The height of wrapped labels depends on the width, hence the question for the
    // height at the current width(); the plain size hint serves only a layout without such a
    // dependency.
    layout()->invalidate();
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                 : layout()->totalSizeHint().height());
}

} // namespace kestrovalen
