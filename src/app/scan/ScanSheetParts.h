#pragma once

#include "app/scan/ScannerDevice.h"
#include "kit/extraction/ScanPage.h"
#include "kit/model/DocumentKind.h"

#include <QDateTime>

#include <QAbstractButton>
#include <QFrame>
#include <QImage>
#include <QLayout>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;

namespace kestrovalen {

// The pieces of the scan sheet's pages area and scanner list.
namespace ScanSheetText {
// "2 leere Seiten übersprungen".
[[nodiscard]] QString skipped(qint64 count);
// "Eine Seite wird gelesen …" / "3 Seiten werden gelesen …".
[[nodiscard]] QString processing(qint64 count);
// A device's shown name, "Scanner" when it has none.
[[nodiscard]] QString deviceName(const ScannerDevice& device);
} // namespace ScanSheetText

// How a scanner is listed: its name and, when another one has the same name,
// what tells them apart, its connection and the system's name of the device.
struct ScannerLabel {
    QString name;
    QString detail; // "USB · genesys:libusb:001:004"; empty without a twin
    // "Lide 300 (USB · genesys:libusb:001:004)".
    [[nodiscard]] QString text() const;
    friend bool operator==(const ScannerLabel&, const ScannerLabel&) = default;

    [[nodiscard]] static QList<ScannerLabel> of(const QList<const ScannerDevice*>& devices);
};

// Decoded thumbnails by page id, for the whole process: redrawing the sheet
// never decodes a page twice. Pages' thumbnails are small (≤ 520 pixels), so
// the generous bound only guards against a very long session.
namespace ThumbStore {
// The decoded thumbnail, or none when the data is no image (not cached, so it
// is tried again next time).
[[nodiscard]] std::optional<QImage> image(const ScanPage& page);
} // namespace ThumbStore

// A page's thumbnail fitted into its frame with rounded corners; a faint
// A4-shaped placeholder when it cannot be decoded.
class ThumbImage : public QWidget {
    Q_OBJECT
public:
    explicit ThumbImage(ScanPage page, QWidget* parent = nullptr);

    static constexpr double aspect = 0.707;
    [[nodiscard]] bool showsPlaceholder() const;
    void setOpacity(double opacity);

    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ScanPage m_page;
    double m_opacity = 1.0;
};

// One page with its caption; the remove button shows while the pointer is over it.
class PageThumb : public QWidget {
    Q_OBJECT
public:
    PageThumb(const ScanPage& page, const QString& label, std::function<void()> onDelete, QWidget* parent = nullptr);

    [[nodiscard]] const ScanPage& page() const { return m_page; }
    [[nodiscard]] QString label() const;
    [[nodiscard]] bool hovering() const { return m_hovering; }
    [[nodiscard]] QToolButton* removeButton() const { return m_remove; }
    [[nodiscard]] QSize sizeHint() const override;

    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeRemoveButton();
    // Shown while the pointer is over the page or the page or it has the focus.
    void showRemoveButton();

    ScanPage m_page;
    ThumbImage* m_image;
    QLabel* m_label;
    QToolButton* m_remove;
    bool m_hovering = false;
};

// A page still being read.
class ProcessingThumb : public QWidget {
    Q_OBJECT
public:
    explicit ProcessingThumb(QWidget* parent = nullptr);

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* m_spinner;
    QLabel* m_label;
};

// One document of a batch: number, guessed kind and date, page count, the
// merge button, and its pages with a split button between each two.
class BatchDocumentRow : public QFrame {
    Q_OBJECT
public:
    BatchDocumentRow(qint64 index, const QList<ScanPage>& pages, bool canMerge, std::function<void()> merge,
                     std::function<void(const ScanPage&)> split, std::function<void(const ScanPage&)> remove,
                     QWidget* parent = nullptr);

    [[nodiscard]] DocumentKind kind() const { return m_kind; }
    [[nodiscard]] std::optional<QDateTime> date() const { return m_date; }
    // The date as the row shows it: month and year for a payslip.
    [[nodiscard]] static QString dateText(DocumentKind kind, const QDateTime& date);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DocumentKind m_kind;
    std::optional<QDateTime> m_date;
};

// One scanner of the sheet's list; checked when it is the selected one.
class ScannerRow : public QAbstractButton {
    Q_OBJECT
public:
    ScannerRow(const ScannerDevice& device, ScannerLabel label, bool selected, QWidget* parent = nullptr);

    [[nodiscard]] bool isSelectedRow() const { return m_selected; }
    [[nodiscard]] QString symbol() const { return m_symbol; }
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

private:
    ScannerLabel m_label;
    QString m_symbol;
    bool m_selected;
};

// Cells of equal width in as many columns as fit (each at least
// `minimumWidth`), rows as high as their tallest cell.
class AdaptiveGridLayout : public QLayout {
public:
    AdaptiveGridLayout(int minimumWidth, int spacing, QWidget* parent = nullptr);
    ~AdaptiveGridLayout() override;

    void addItem(QLayoutItem* item) override;
    [[nodiscard]] int count() const override { return int(m_items.size()); }
    [[nodiscard]] QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;
    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> m_items;
    int m_minimumWidth;
    int m_spacing;
};

} // namespace kestrovalen
