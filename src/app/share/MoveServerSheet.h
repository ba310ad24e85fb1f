#pragma once

#include "kit/network/ServerChoice.h"
#include "kit/network/ServerInfo.h"
#include "kit/storage/Accounts.h"

#include <QDialog>
#include <QFuture>

#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kestrovalen {

class AppModel;
class AsyncButton;

// "Server wechseln": examines another server, then moves the account there
// with every document as it is sealed, showing the progress; the sheet
// cannot be closed while a check or the move runs.
class MoveServerSheet : public QDialog {
    Q_OBJECT
public:
    explicit MoveServerSheet(AppModel* model, QWidget* parent = nullptr);

    void setOfficial(bool official);
    // What "Prüfen" (or Return in the address) and "Umziehen" do.
    QFuture<void> check();
    QFuture<void> move();

    [[nodiscard]] bool isBusy() const;
    [[nodiscard]] const std::optional<ServerInfo>& info() const { return m_info; }
    [[nodiscard]] const std::optional<Accounts::MoveProgress>& progress() const { return m_progress; }
    [[nodiscard]] const std::optional<QString>& error() const { return m_error; }
    [[nodiscard]] const std::optional<QString>& done() const { return m_done; }

    // The result line after a move without a note from the model.
    // `shown`: as the sheet shows it, the address kept on one line.
    [[nodiscard]] static QString movedText(const ServerChoice& server, bool shown = false);
    // A failed move's line.
    [[nodiscard]] static QString failedText(const QString& message);

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reset();
    void refresh();
    void report(quint64 generation, Accounts::MoveProgress progress);

    AppModel* m_model;
    bool m_official = false;
    std::optional<ServerInfo> m_info;
    std::optional<ServerChoice> m_server;
    bool m_checking = false;
    std::optional<Accounts::MoveProgress> m_progress;
    std::optional<QString> m_error;
    std::optional<QString> m_done;
    // Progress reports count only for the move that runs; a failed or
    // finished move ignores reports that arrive late.
    quint64 m_moveGeneration = 0;
    bool m_moving = false;

    QWidget* m_form;
    QWidget* m_progressView;
    QLabel* m_doneLabel;
    QPushButton* m_ownSegment;
    QPushButton* m_cloudSegment;
    QLineEdit* m_address;
    QWidget* m_card;
    QVBoxLayout* m_cardLayout;
    QLineEdit* m_invite;
    QCheckBox* m_deleteOld;
    QLabel* m_deleteNote;
    QProgressBar* m_bar;
    QLabel* m_progressLine;
    QWidget* m_errorRow;
    QLabel* m_errorLabel;
    QPushButton* m_cancel;
    AsyncButton* m_main;
    QPushButton* m_finish;
};

} // namespace kestrovalen
