#pragma once

#include <QByteArray>
#include <QWidget>

class QLabel;
class QStackedWidget;

namespace kestrovalen {

// The document's file in the detail view: decrypting, shown, or not
// available with the reason.
class FilePane : public QWidget {
    Q_OBJECT
public:
    explicit FilePane(QWidget* parent = nullptr);
    void showLoading();
    void showFile(const QByteArray& pdf);
    void showError(const QString& message);
    enum class State { loading, shown, failed };
    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] QString errorText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    State m_state = State::loading;
    QStackedWidget* m_stack;
    QWidget* m_loading;
    QWidget* m_failed;
    QLabel* m_errorText;
    QWidget* m_viewer = nullptr;
};

// Builds the viewer of a PDF's bytes.
QWidget* makePdfViewer(const QByteArray& pdf, QWidget* parent);

} // namespace kestrovalen
