#include "app/settings/SettingsView.h"

#include "app/look/Accessibility.h"
#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/settings/AccountSettings.h"
#include "app/settings/SecuritySettings.h"

#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// Stands in for a tab whose view is not part of this window yet.
QWidget* placeholder(const QString& title, QWidget* parent)
{
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    auto* label = FormSection::secondaryLabel(title, page, 0);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return page;
}

} // namespace

SettingsView::SettingsView(AppModel* model, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_tabs(new QTabWidget(this))
    , m_account(new AccountSettings(model, m_tabs))
    , m_security(new SecuritySettings(model, m_tabs))
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Einstellungen"));
    // A plain widget reads as a filler; this one is a window of its own.
    Accessibility::setRole(this, QAccessible::Window);
    setFixedSize(width, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    m_tabs->setObjectName(QStringLiteral("settingsTabs"));
    // It reads as focused whenever its row of tabs has the focus.
    m_tabs->setAccessibleName(QStringLiteral("Einstellungen"));
    m_tabs->setDocumentMode(true);
    m_tabs->addTab(m_account, Icons::icon(QStringLiteral("person.crop.circle")), QStringLiteral("Konto"));
    m_tabs->addTab(m_security, Icons::icon(QStringLiteral("lock.shield")), QStringLiteral("Sicherheit"));
    m_tabs->addTab(placeholder(QStringLiteral("Erinnerung"), m_tabs), Icons::icon(QStringLiteral("bell.badge")),
        QStringLiteral("Erinnerung"));
    m_tabs->addTab(placeholder(QStringLiteral("Updates"), m_tabs), Icons::icon(QStringLiteral("arrow.down.circle")),
        QStringLiteral("Updates"));
    layout->addWidget(m_tabs);
    // Closed from the keyboard as a window of its kind is: Escape or Ctrl+W.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
}

void SettingsView::replaceTab(int index, QWidget* view)
{
    QWidget* old = m_tabs->widget(index);
    const QIcon icon = m_tabs->tabIcon(index);
    const QString label = m_tabs->tabText(index);
    m_tabs->removeTab(index);
    m_tabs->insertTab(index, view, icon, label);
    delete old;
}

void SettingsView::showEvent(QShowEvent* event)
{
    // The window opens on its first tab every time.
    if (!event->spontaneous())
        m_tabs->setCurrentIndex(0);
    QWidget::showEvent(event);
}

} // namespace kestrovalen
