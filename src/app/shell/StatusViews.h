#pragma once

#include "app/model/ModelTypes.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QWidget>

#include <optional>

namespace kestrovalen {

class AppModel;
class StillReading;
struct AccountRecord;

// The toolbar's sync state; a click asks the model for a sync, but while
// the sync is stopped (the account's server no longer keeps it) there is
// nothing to sync, and a click asks for what the window offers instead.
class SyncIndicator : public QAbstractButton {
    Q_OBJECT
public:
    explicit SyncIndicator(AppModel* model, QWidget* parent = nullptr);

    struct Look {
        QString symbol;
        QString title;
        QString toolTip;
    };
    // What the indicator shows for a state, `stopped` while the account's
    // server no longer keeps it; pure, for tests.
    [[nodiscard]] static Look look(const SyncState& state, const std::optional<QDateTime>& lastSync,
        qint64 pendingChanges, const QDateTime& now, bool stopped = false);

    // "vor 5 Minuten", "gestern": the time since a moment, in German.
    [[nodiscard]] static QString relative(const QDateTime& then, const QDateTime& now);

    QSize sizeHint() const override;
    // Shows the sync stopped for this reason, as if a sync had found it (for
    // pictures of the window).
    void previewStopped(const QString& message);

Q_SIGNALS:
    // Pressed while the sync is stopped.
    void stoppedPressed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    void refresh();

    // The look of the sync as it is: stopped, and why, when the account's
    // server no longer keeps it.
    [[nodiscard]] Look current() const;
    [[nodiscard]] bool stopped() const;

    AppModel* m_model;
    std::optional<QString> m_previewStopped;
    int m_turn = 0;
    int m_turnTimer = 0;
};

// The account's server below the sidebar; nothing without a vault.
class AccountBadge : public QWidget {
    Q_OBJECT
public:
    explicit AccountBadge(AppModel* model, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The second line: the server's address as the user would type it, or
    // nothing for an address without a host.
    [[nodiscard]] static QString address(const AccountRecord& record);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppModel* m_model;
};

// Shown while files hover over the window.
class DropOverlay : public QWidget {
    Q_OBJECT
public:
    explicit DropOverlay(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Covers the window while imported documents are being recognised, and
// names the files being read, each with a button that stops it.
class RecognizingOverlay : public QWidget {
    Q_OBJECT
public:
    explicit RecognizingOverlay(AppModel* model, QWidget* parent = nullptr);
    [[nodiscard]] static QString title(qint64 pendingImports);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    [[nodiscard]] QRect stillReadingRect() const;
    void placeStillReading();

    AppModel* m_model;
    StillReading* m_stillReading;
    int m_turn = 0;
};

} // namespace kestrovalen
