#pragma once

#include <QDialog>
#include <QFuture>
#include <QSet>
#include <QUuid>

#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;

namespace kestrovalen {

class AppModel;
class AsyncButton;

// "Per Link teilen": the documents to share, validity, view limit and
// purpose; "Link erstellen" seals the files on this computer under a fresh
// key and uploads only the ciphertext; the finished link carries the key in
// its fragment. Each opening starts from the given selection.
class ShareSheet : public QDialog {
    Q_OBJECT
public:
    ShareSheet(AppModel* model, const QSet<QUuid>& selected, QWidget* parent = nullptr);

    [[nodiscard]] const QSet<QUuid>& selected() const { return m_selected; }
    void setSelected(const QSet<QUuid>& selected);
    [[nodiscard]] qint64 days() const { return m_days; }
    [[nodiscard]] qint64 views() const { return m_views; }
    [[nodiscard]] const std::optional<QString>& link() const { return m_link; }
    [[nodiscard]] const std::optional<QString>& error() const { return m_error; }
    // What "Link erstellen" does.
    QFuture<void> create();
    // The result face for a link, as a finished creation shows it (for previews).
    void preview(const QString& link);

    static constexpr int width = 520;

private:
    QWidget* buildForm();
    QWidget* buildDone();
    void refreshList();
    void refreshControls();
    void showDone();

    AppModel* m_model;
    QSet<QUuid> m_selected;
    qint64 m_days = 7;
    qint64 m_views = 0;
    bool m_busy = false;
    std::optional<QString> m_link;
    std::optional<QString> m_error;

    QStackedWidget* m_faces = nullptr;
    QLabel* m_count;
    QPushButton* m_preset;
    QListWidget* m_list;
    QLabel* m_empty;
    QLineEdit* m_note;
    QCheckBox* m_stamp;
    QLabel* m_errorLabel;
    AsyncButton* m_create;
    QPlainTextEdit* m_linkLabel;
    QLabel* m_summary;
    QPushButton* m_copy;
};

} // namespace kestrovalen
