#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace kestrovalen {

// One group of a settings form: an optional header, a rounded box of rows
// divided by hairlines, an optional footer in small secondary text.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& header = {}, const QString& footer = {}, QWidget* parent = nullptr);

    void addRow(QWidget* row);
    // A row with its label on the left (with a symbol when given) and its content on the right.
    QWidget* addLabelledRow(const QString& label, QWidget* content, const QString& symbol = {});
    void clearRows();
    // Shows or hides a row, and the hairline that would part it from the one above.
    void setRowVisible(QWidget* row, bool visible);
    [[nodiscard]] int rowCount() const { return m_rows; }

    void setFooter(const QString& footer);

    // Small helpers the settings views share.
    [[nodiscard]] static QLabel* secondaryLabel(const QString& text, QWidget* parent, qreal pointDelta = -1);
    [[nodiscard]] static QLabel* plainLabel(const QString& text, QWidget* parent);
    static void setColor(QWidget* widget, const QColor& color);
    static void setPointDelta(QWidget* widget, qreal delta, bool bold = false);

private:
    QWidget* m_box;
    QVBoxLayout* m_boxLayout;
    QLabel* m_header;
    QLabel* m_footer;
    int m_rows = 0;
};

// A vertical column of sections that scrolls when it is taller than its place.
class SettingsForm : public QWidget {
    Q_OBJECT
public:
    explicit SettingsForm(QWidget* parent = nullptr);
    [[nodiscard]] QVBoxLayout* column() const { return m_column; }
    // Adds the widget before the stretch that keeps the column at the top.
    void add(QWidget* widget);

private:
    QVBoxLayout* m_column;
};

} // namespace kestrovalen
