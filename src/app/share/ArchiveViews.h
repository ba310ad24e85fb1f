#pragma once

#include "app/model/AppModel.h"
#include "kit/crypto/RecoveryKey.h"

#include <QDialog>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVariantAnimation;

namespace kestrovalen {


// Covers the window while the model's long task runs: its title, a bar and
// the count of documents; clicks do not reach the views beneath.
class ArchiveProgressOverlay : public QWidget {
    Q_OBJECT
public:
    explicit ArchiveProgressOverlay(const AppModel::ArchiveProgress& progress, QWidget* parent = nullptr);

    void setProgress(const AppModel::ArchiveProgress& progress);
    [[nodiscard]] const AppModel::ArchiveProgress& progress() const { return m_progress; }

    // "9 von 23 Dokumenten".
    [[nodiscard]] static QString countLine(const AppModel::ArchiveProgress& progress);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    AppModel::ArchiveProgress m_progress;
    QLabel* m_symbol;
    QLabel* m_title;
    QProgressBar* m_bar;
    QLabel* m_count;
    QVariantAnimation* m_pulse;
};

// Asks for the recovery key of the account that wrote an archive, judges it
// while it is typed and hands archive and key to the model's import.
class ForeignArchiveSheet : public QDialog {
    Q_OBJECT
public:
    ForeignArchiveSheet(AppModel* model, const AppModel::ForeignArchive& archive, QWidget* parent = nullptr);

    // The judgement of a typed key: none below 56 letters and digits, else
    // the key or the parser's message, and whether it opens the archive.
    struct Verdict {
        bool judged = false;
        std::optional<RecoveryKey> key; // parsed
        QString error;                  // the parser's message when it failed
        bool matches = false;           // the key belongs to the archive's account
    };
    [[nodiscard]] static Verdict judge(const QString& typed, const QUuid& accountID);
    // "23 Dokumente · erstellt am …".
    [[nodiscard]] static QString headerLine(const AppModel::ForeignArchive& archive);

    // What "Importieren" does; nothing unless the key matches.
    void startImport();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void judgeInput();

    AppModel* m_model;
    AppModel::ForeignArchive m_archive;
    QPlainTextEdit* m_key;
    QWidget* m_keyBox;
    QLabel* m_verdictSymbol;
    QLabel* m_verdict;
    QPushButton* m_import;
};

// Hosts both in a window: the overlay while the model's progress is set, the
// sheet while a foreign archive waits; closing the sheet clears it.
class ArchiveViews : public QObject {
    Q_OBJECT
public:
    ArchiveViews(AppModel* model, QWidget* host);

    [[nodiscard]] ArchiveProgressOverlay* overlay() const { return m_overlay; }
    [[nodiscard]] ForeignArchiveSheet* sheet() const { return m_sheet; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showProgress();
    void showForeignArchive();

    AppModel* m_model;
    QWidget* m_host;
    QPointer<ArchiveProgressOverlay> m_overlay;
    QPointer<ForeignArchiveSheet> m_sheet;
    QUuid m_sheetArchive;
};

} // namespace kestrovalen
