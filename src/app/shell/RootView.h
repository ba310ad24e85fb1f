#pragma once

#include "app/model/AppModel.h"

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QWidget>

class QDialog;
class QMessageBox;
class QStackedLayout;

namespace kestrovalen {

// The window's content: one screen per phase, cross-faded; the alerts and
// sheets the model asks for; files opened from outside, taken only when the
// archive is open.
class RootView : public QWidget {
    Q_OBJECT
public:
    explicit RootView(AppModel* model, QWidget* parent = nullptr);

    [[nodiscard]] QWidget* currentScreen() const { return m_screen; }
    // Files the system opened in the application (see AppModel::openFiles).
    void openFiles(const QStringList& paths);

private:
    void showPhase();
    // The keyboard to a new screen's first control, or the main view's documents.
    void focusScreen(QWidget* screen);
    void showAlerts();
    void showJoinSheet();
    void showPairingSheet();

    AppModel* m_model;
    QStackedLayout* m_layout;
    QPointer<QWidget> m_screen;
    std::optional<AppModel::Phase> m_shownPhase;
    QList<QUuid> m_openBeforeLock;
    QPointer<QMessageBox> m_errorAlert;
    QPointer<QMessageBox> m_archiveAlert;
    QPointer<QDialog> m_joinSheet;
    QPointer<QDialog> m_pairingSheet;
};

// The screen of a locked archive: asks for the owner at once and offers to
// ask again.
class LockView : public QWidget {
    Q_OBJECT
public:
    explicit LockView(AppModel* model, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    // Places the password prompt below the lock screen's words.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placePrompt(QWidget* prompt) const;

    AppModel* m_model;
    QWidget* m_content = nullptr;
    bool m_asked = false;
};

} // namespace kestrovalen
