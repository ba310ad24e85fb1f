/*
 * Shows one pairing request with its check code and lets the user release or refuse it. Approval
 * goes through the model, while refusal goes through the sheet's own PairingApprovals object. The
 * "Ablehnen" button, Escape and closing the window all end in the same decline path, which closes
 * the dialog only once its future is done. A failed approval leaves its message in the status
 * line.
 */
#include "app/onboarding/PairingRequestSheet.h"

#include "app/look/AsyncButton.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/SheetParts.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/onboarding/PairingApprovals.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace kestrovalen {

using namespace SheetParts;

PairingRequestSheet::PairingRequestSheet(AppModel* model, PairingRequest request, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_request(std::move(request))
    , m_approvals(new PairingApprovals(model, this))
{
    setObjectName(QStringLiteral("pairingRequestSheet"));
    setWindowTitle(QStringLiteral("Gerät koppeln"));
    setFixedWidth(440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(16);
    column->setSizeConstraint(QLayout::SetMinAndMaxSize);

    auto* symbol = new QLabel(this);
    symbol->setPixmap(Icons::pixmap(QStringLiteral("iphone.and.arrow.forward"), 53, Theme::violet(), devicePixelRatioF()));
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* title = plainLabel(QStringLiteral("„") + m_request.device + QStringLiteral("“ möchte gekoppelt werden"), this);
    title->setObjectName(QStringLiteral("pairingTitle"));
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignCenter);
    setFontScale(title, 2.0, QFont::Bold);
    column->addWidget(title);
    auto* text = plainLabel(QStringLiteral("Gib es nur frei, wenn du es gerade selbst eingerichtet hast und der Prüfcode "
                                           "dort gleich ist. Das Gerät bekommt deinen Notfallschlüssel, verschlüsselt nur "
                                           "für sich."),
        this);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    setSecondary(text);
    column->addWidget(text);

    auto* codeColumn = new QVBoxLayout;
    codeColumn->setSpacing(4);
    auto* caption = plainLabel(QStringLiteral("Prüfcode"), this);
    setSecondary(caption);
    const std::optional<QString> checkCode = m_request.checkCode();
    // One optional drives both the label and the button: without a value the label shows "–" and
    // "Freigeben" stays disabled.
    auto* code = plainLabel(checkCode.value_or(QStringLiteral("–")), this);
    code->setObjectName(QStringLiteral("pairingCheckCode"));
    QFont codeFont(QStringLiteral("monospace"));
    codeFont.setStyleHint(QFont::Monospace);
    codeFont.setBold(true);
    codeFont.setPointSizeF(22.5);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    code->setFont(codeFont);
    codeColumn->addWidget(caption, 0, Qt::AlignHCenter);
    codeColumn->addWidget(code, 0, Qt::AlignHCenter);
    column->addLayout(codeColumn);

    m_error = new StatusLine(QStringLiteral("xmark.circle.fill"), Theme::rose(), this);
    m_error->setObjectName(QStringLiteral("pairingError"));
    column->addWidget(m_error);

    auto* buttons = new QHBoxLayout;
    m_decline = new AsyncButton(QStringLiteral("Ablehnen"), [this] { return decline(); }, this);
    m_decline->setObjectName(QStringLiteral("pairingDecline"));
    // Push buttons in a dialog are auto-default, so Return could otherwise trigger the refusal,
    // for instance while this button has the focus.
    m_decline->setAutoDefault(false);
    m_approve = new AsyncButton(QStringLiteral("Freigeben"), [this] { return approve(); }, this);
    m_approve->setObjectName(QStringLiteral("pairingApprove"));
    PrimaryButtonStyle::apply(m_approve);
    // Without a check code there is nothing to compare: never approvable.
    m_approve->setEnabled(checkCode.has_value());
    m_approve->setDefault(checkCode.has_value());
    buttons->addWidget(m_decline);
    buttons->addStretch(1);
    buttons->addWidget(m_approve);
    column->addLayout(buttons);
}

QString PairingRequestSheet::errorText() const
{
    // Visibility is asked relative to the sheet, so a displayed error is also reported while the
    // sheet itself is not on screen. A hidden status line gives an empty string, whatever text it
    // still holds.
    return m_error->isVisibleTo(this) ? m_error->text() : QString();
}

QFuture<void> PairingRequestSheet::approve()
{
    // Repeats the button's condition for direct calls: without a check code nothing is sent and
    // the future is already finished.
    if (!m_request.checkCode())
        return readyFuture();
    Answer<void> answer;
    // Becomes null when the sheet is destroyed, so the continuation can tell whether the error
    // line still exists.
    QPointer<PairingRequestSheet> self(this);
    // On success the model clears its request, which closes the sheet.
    continueLater(m_model->approvePairing(m_request), this, [self, answer](QFuture<void> done) {
        try {
            // A void future has no result to fetch; this call rethrows the exception stored in it,
            // if there is one.
            done.waitForFinished();
        } catch (...) {
            if (self)
                self->m_error->display(AppModel::userMessage(std::current_exception()));
        }
        // Reached on success and failure alike: the button's future ends normally and the error
        // appears only in the status line.
        answer.finish();
    });
    return answer.future();
}

QFuture<void> PairingRequestSheet::decline()
{
    // A second click or Escape during a running decline gets a finished future, so the request is
    // cancelled just once. The flag is never reset, as the sheet closes afterwards.
    if (m_declining)
        return readyFuture();
    m_declining = true;
    QPointer<PairingRequestSheet> self(this);
    QFuture<void> declined = m_approvals->decline(m_request.id);
    whenDone(declined, this, [self] {
        // The base version must be named here: the overridden reject() would call decline() again,
        // which returns early because of m_declining, and the dialog would stay open.
        if (self)
            self->QDialog::reject();
    });
    return declined;
}

// Does not close the dialog itself; it stays open until the decline has finished, and decline()
// then closes it through the base class.
void PairingRequestSheet::reject()
{
    // Escape and the window's own close decline, like "Ablehnen".
    (void)decline();
}

} // namespace kestrovalen
