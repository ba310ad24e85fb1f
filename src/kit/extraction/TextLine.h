#pragma once

#include <QRectF>
#include <QString>

namespace kestrovalen {

// One recognised line and its box as fractions of its page, origin top left,
// y growing downwards.
struct TextLine {
    QString text;
    qint64 page = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    QRectF rect() const { return QRectF(x, y, width, height); }
};

} // namespace kestrovalen
