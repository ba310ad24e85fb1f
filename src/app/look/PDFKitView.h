#pragma once

#include <QByteArray>
#include <QPdfView>

class QBuffer;
class QPdfDocument;

namespace kestrovalen {

// Shows a whole PDF given as bytes: every page one below the other, fitted to
// the view's width. Given the same bytes again it keeps its document, and
// with it the zoom and scroll position; bytes that are no PDF show nothing.
class PDFKitView final : public QPdfView {
    Q_OBJECT
public:
    explicit PDFKitView(QWidget* parent = nullptr);
    explicit PDFKitView(const QByteArray& data, QWidget* parent = nullptr);
    ~PDFKitView() override;

    void setData(const QByteArray& data);
    [[nodiscard]] const QByteArray& data() const { return m_data; }

private:
    QByteArray m_data;
    // The document reads from the buffer for as long as it is shown.
    QBuffer* m_buffer = nullptr;
    QPdfDocument* m_pdf = nullptr;
};

} // namespace kestrovalen
