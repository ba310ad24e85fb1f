#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;

namespace kestrovalen::SheetParts {

// The small pieces the pairing and employer sheets and sections share.

// Text from servers and devices is never read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent);
// The application's text size times scale, also when the font is set in pixels.
void setFontScale(QWidget* widget, qreal scale, QFont::Weight weight = QFont::Normal);
void setTextColor(QWidget* widget, const QColor& color);
void setSecondary(QWidget* widget);
// A busy bar standing in for the small indeterminate progress indicator.
QProgressBar* spinner(QWidget* parent);

// A symbol before a wrapping text, both in one colour ("checkmark.seal.fill"
// in teal, "xmark.circle.fill" in rose).
class StatusLine : public QWidget {
    Q_OBJECT
public:
    StatusLine(const QString& symbol, const QColor& color, QWidget* parent);
    void setText(const QString& text);
    QString text() const;
    // Shown while text is non-empty.
    void display(const std::optional<QString>& text);

private:
    QLabel* m_text;
};

} // namespace kestrovalen::SheetParts
