#pragma once

#include "kit/reader/Reader.h"

#include <QByteArray>
#include <QWidget>

class QLabel;
class QStackedWidget;

namespace kestrovalen {

class PDFKitView;

// The document's file in the detail view: decrypting, shown, or not
// available with the reason. Its pages are drawn by reader processes within
// `limits`.
class FilePane : public QWidget {
    Q_OBJECT
public:
    explicit FilePane(const ReaderLimits& limits, QWidget* parent = nullptr);
    void showLoading();
    // Shows the file; the same bytes again keep the pages, zoom and position.
    void showFile(const QByteArray& pdf);
    void showError(const QString& message);
    enum class State { loading, shown, failed };
    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] QString errorText() const;
    // The view of the file once one was shown.
    [[nodiscard]] PDFKitView* viewer() const { return m_viewer; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ReaderLimits m_limits;
    State m_state = State::loading;
    QStackedWidget* m_stack;
    QWidget* m_loading;
    QWidget* m_failed;
    QLabel* m_errorText;
    PDFKitView* m_viewer = nullptr;
};

} // namespace kestrovalen
