#include "app/platform/PasswordDialog.h"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace kestrovalen {

namespace {

void colour(QLabel* label, const QColor& colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

const QColor errorColour(0xC0, 0x30, 0x40);
const QString wrongAnswer = QStringLiteral("Falsches Passwort. Bitte versuche es noch einmal.");

} // namespace

QString PasswordDialog::actionFor(const QString& reason)
{
    // The button says what the answer lets happen, in the words of the
    // button that asked: a pairing or a browser is approved with "Freigeben".
    if (reason == QStringLiteral("Kestrovalen entsperren"))
        return QStringLiteral("Entsperren");
    if (reason.endsWith(QStringLiteral(" mit deinem Notfallschlüssel koppeln"))
        || reason == QStringLiteral("einen Browser für Kestrovalen freizugeben"))
        return QStringLiteral("Freigeben");
    if (reason == QStringLiteral("Notfallschlüssel anzeigen"))
        return QStringLiteral("Anzeigen");
    // The rest open a sheet that asks again before anything happens.
    return QStringLiteral("Bestätigen");
}

PasswordDialog::PasswordDialog(QWidget* parent)
    : QDialog(parent)
    , m_reason(new QLabel(this))
    , m_prompt(new QLabel(this))
    , m_field(new QLineEdit(this))
    , m_error(new QLabel(wrongAnswer, this))
    , m_info(new QLabel(this))
    , m_checking(new QLabel(QStringLiteral("Passwort wird geprüft …"), this))
{
    setWindowTitle(QStringLiteral("Kestrovalen"));
    setObjectName(QStringLiteral("passwordDialog"));
    setMinimumWidth(360);
    // Set once, before the first show: the prompt blocks the whole application
    // whether it opens for a message or for a password.
    setWindowModality(Qt::ApplicationModal);

    // The reason comes from the caller, prompt and messages from PAM modules:
    // none of them is markup.
    for (QLabel* label : { m_reason, m_prompt, m_error, m_info }) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
    }
    QFont bold = m_reason->font();
    bold.setBold(true);
    m_reason->setFont(bold);
    m_reason->setObjectName(QStringLiteral("reason"));
    m_prompt->setObjectName(QStringLiteral("prompt"));
    m_prompt->setBuddy(m_field);
    m_field->setObjectName(QStringLiteral("password"));
    m_error->setObjectName(QStringLiteral("wrong"));
    colour(m_error, errorColour);
    m_error->hide();
    m_info->setObjectName(QStringLiteral("info"));
    m_info->hide();
    // The stack takes its time over a wrong answer (pam_unix waits about two
    // seconds): the greyed-out field says why.
    m_checking->setObjectName(QStringLiteral("checking"));
    m_checking->hide();

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cancel = buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    m_unlock = buttons->addButton(QStringLiteral("Entsperren"), QDialogButtonBox::AcceptRole);
    m_unlock->setObjectName(QStringLiteral("unlock"));
    m_unlock->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_reason);
    layout->addSpacing(6);
    layout->addWidget(m_prompt);
    layout->addWidget(m_field);
    layout->addWidget(m_error);
    layout->addWidget(m_checking);
    layout->addWidget(m_info);
    layout->addSpacing(6);
    layout->addWidget(buttons);
}

std::optional<QString> PasswordDialog::ask(const QString& reason, const QString& prompt, bool echo)
{
    if (m_cancelled)
        return std::nullopt;
    showReason(reason);
    m_prompt->setText(prompt.trimmed());
    m_field->setEchoMode(echo ? QLineEdit::Normal : QLineEdit::Password);
    m_field->clear();
    m_checking->hide();
    m_prompt->show();
    m_field->show();
    m_field->setEnabled(true);
    m_unlock->setEnabled(true);
    // While the last answer was checked the focus fell to "Abbrechen", which
    // takes the default with it when the window shows again: Return would
    // cancel this try. So the field has the focus before the show, and the
    // default goes back to the answering button after it.
    m_field->setFocus();
    // A dialog still shown for a message or a refusal asks in place.
    show();
    raise();
    activateWindow();
    m_unlock->setDefault(true);

    QEventLoop waiting;
    m_waiting = &waiting;
    m_answer = QDialog::Rejected;
    m_asking = true;
    waiting.exec(QEventLoop::DialogExec);
    m_asking = false;
    m_waiting = nullptr;

    QString typed = m_field->text();
    m_field->clear();
    if (m_answer != QDialog::Accepted) {
        m_cancelled = true;
        return std::nullopt;
    }
    return typed;
}

void PasswordDialog::inform(const QString& reason, const QString& message, bool isError)
{
    if (m_cancelled)
        return;
    showReason(reason);
    m_info->setText(message.trimmed());
    colour(m_info, isError ? errorColour : palette().color(QPalette::WindowText));
    m_info->show();
    if (!isVisible()) {
        // Until a prompt arrives there is nothing to type.
        m_prompt->hide();
        m_field->hide();
        m_field->setEnabled(false);
        m_unlock->setEnabled(false);
        show();
    }
}

void PasswordDialog::refused(const QString& reason)
{
    if (m_cancelled)
        return;
    showReason(reason);
    m_checking->hide();
    m_error->show();
    // Read out with the field when the next try gives it the focus.
    m_field->setAccessibleDescription(wrongAnswer);
    show();
}

void PasswordDialog::finish()
{
    m_cancelled = false;
    m_info->clear();
    m_info->hide();
    m_checking->hide();
    m_error->hide();
    m_field->setAccessibleDescription(QString());
    m_field->clear();
    if (isVisible() && !m_asking)
        hide();
}

void PasswordDialog::done(int result)
{
    QEventLoop* waiting = std::exchange(m_waiting, nullptr);
    if (!waiting || result != QDialog::Accepted) {
        QDialog::done(result);
        if (waiting)
            waiting->exit();
        return;
    }
    // The answer is being checked: the window stays, with nothing to press
    // twice, until the stack's verdict ends it or asks again.
    m_answer = result;
    setResult(result);
    m_field->setEnabled(false);
    m_unlock->setEnabled(false);
    m_error->hide();
    m_checking->show();
    m_field->setAccessibleDescription(QString());
    waiting->exit();
}

void PasswordDialog::showReason(const QString& reason)
{
    m_reason->setText(reason);
    m_unlock->setText(actionFor(reason));
}

void PasswordDialog::reject()
{
    if (!m_asking)
        m_cancelled = true;
    QDialog::reject();
}

} // namespace kestrovalen
