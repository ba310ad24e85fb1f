#include "app/platform/PasswordDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovalen {

PasswordDialog::PasswordDialog(QWidget* parent)
    : QDialog(parent)
    , m_reason(new QLabel(this))
    , m_prompt(new QLabel(this))
    , m_field(new QLineEdit(this))
    , m_info(new QLabel(this))
{
    setWindowTitle(QStringLiteral("Kestrovalen"));
    setObjectName(QStringLiteral("passwordDialog"));
    setMinimumWidth(360);

    // The reason comes from the caller, prompt and messages from PAM modules:
    // none of them is markup.
    for (QLabel* label : { m_reason, m_prompt, m_info }) {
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
    m_info->setObjectName(QStringLiteral("info"));
    m_info->hide();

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
    m_prompt->show();
    m_field->show();
    m_field->setEnabled(true);
    m_unlock->setEnabled(true);
    m_field->setFocus();
    // A dialog still shown for a message becomes the modal prompt.
    hide();
    m_asking = true;
    const int result = exec();
    m_asking = false;
    QString typed = m_field->text();
    m_field->clear();
    if (result != QDialog::Accepted) {
        m_cancelled = true;
        return std::nullopt;
    }
    return typed;
}

void PasswordDialog::inform(const QString& reason, const QString& message, bool isError)
{
    showReason(reason);
    m_info->setText(message.trimmed());
    QPalette palette = m_info->palette();
    palette.setColor(QPalette::WindowText, isError ? QColor(0xC0, 0x30, 0x40) : this->palette().color(QPalette::WindowText));
    m_info->setPalette(palette);
    m_info->show();
    if (!isVisible()) {
        // Until a prompt arrives there is nothing to type.
        m_prompt->hide();
        m_field->hide();
        m_field->setEnabled(false);
        m_unlock->setEnabled(false);
        open();
    }
}

void PasswordDialog::finish()
{
    m_cancelled = false;
    m_info->clear();
    m_info->hide();
    m_field->clear();
    if (isVisible() && !m_asking)
        hide();
}

void PasswordDialog::showReason(const QString& reason)
{
    m_reason->setText(reason);
}

void PasswordDialog::reject()
{
    if (!m_asking)
        m_cancelled = true;
    QDialog::reject();
}

} // namespace kestrovalen
