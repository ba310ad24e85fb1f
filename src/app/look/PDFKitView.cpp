#include "app/look/PDFKitView.h"

#include <QBuffer>
#include <QPdfDocument>

namespace kestrovalen {

PDFKitView::PDFKitView(QWidget* parent)
    : QPdfView(parent)
{
    setObjectName(QStringLiteral("pdfView"));
    setPageMode(QPdfView::PageMode::MultiPage);
    setZoomMode(QPdfView::ZoomMode::FitToWidth);
    setPageSpacing(12);
    setDocumentMargins(QMargins(12, 12, 12, 12));
    setFrameShape(QFrame::NoFrame);
    setBackgroundRole(QPalette::Window);
}

PDFKitView::PDFKitView(const QByteArray& data, QWidget* parent)
    : PDFKitView(parent)
{
    setData(data);
}

PDFKitView::~PDFKitView()
{
    // The view must let go of the document before it and its buffer go.
    setDocument(nullptr);
}

void PDFKitView::setData(const QByteArray& data)
{
    if (m_pdf && data == m_data)
        return;
    setDocument(nullptr);
    delete m_pdf;
    delete m_buffer;
    m_pdf = nullptr;
    m_buffer = nullptr;
    m_data = data;

    m_buffer = new QBuffer(&m_data, this);
    m_buffer->open(QIODevice::ReadOnly);
    m_pdf = new QPdfDocument(this);
    m_pdf->load(m_buffer);
    if (m_pdf->status() == QPdfDocument::Status::Ready)
        setDocument(m_pdf);
}

} // namespace kestrovalen
