#pragma once

#include <QWidget>

#include <QColor>
#include <QFont>

#include <functional>
#include <map>
#include <optional>
#include <utility>

class QGridLayout;
class QLabel;
class QPushButton;

namespace kestrovalen {

class AppModel;
class ElidedLabel;

// The files an import is still reading (AppModel::beingRead), one row each:
// what names it, and "Lesen abbrechen", which stops reading it, so that a
// file that takes too long can be given up while the others go on. Hidden
// while nothing is read. The window's veil and the review sheet show it.
class StillReading : public QWidget {
    Q_OBJECT
public:
    // `line` gives a row's text for a file's name.
    StillReading(AppModel* model, std::function<QString(const QString& name)> line, QWidget* parent = nullptr);

    // The rows' texts in this font and colour (the buttons keep their own).
    void setLineLook(const QFont& font, const QColor& color);

    // What a screen reader says of the button: "Lesen abbrechen: „Handbuch.pdf“".
    [[nodiscard]] static QString stopName(const QString& name);
    // Its tooltip: what stopping does.
    [[nodiscard]] static QString stopToolTip(const QString& name);

private:
    void refresh();
    void look(QLabel* label) const;

    struct Row {
        ElidedLabel* label = nullptr;
        QPushButton* stop = nullptr;
    };
    AppModel* m_model;
    std::function<QString(const QString&)> m_line;
    std::optional<std::pair<QFont, QColor>> m_lineLook;
    QGridLayout* m_grid = nullptr;
    std::map<quint64, Row> m_rows; // by the file's place
};

} // namespace kestrovalen
