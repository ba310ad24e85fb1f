/*
 * Draws a one-page sheet with the recovery key and the server's address, and brings it to a PDF
 * file or to a printer. Both outputs go through the same paint, which works in fixed units of 595
 * by 842: pdf maps one unit to one device pixel, print scales the units to the paper. save runs
 * pdf first, then the file dialog, then write, so a page that cannot be drawn is reported before
 * the user picks a place. Nothing is kept between calls; each one gets the key, server and date
 * anew.
 */
#include "app/onboarding/EmergencyKit.h"

#include "app/look/KestrovalenMark.h"
#include "app/model/Formatters.h"
#include "app/platform/Dialogs.h"
#include "app/platform/WidgetDialogs.h"
#include "kit/crypto/RecoveryKey.h"

#include <QBuffer>
#include <algorithm>
#include <QFileDevice>
#include <QFontDatabase>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QFileInfo>
#include <QSaveFile>

namespace kestrovalen::EmergencyKit {

namespace {

// In page units, on all four sides: 595 - 2 * 48 leaves 499 for the text's width.
constexpr qreal margin = 48;

// Sized in pixels, not points, because paint lays out in page units: the text then grows with the
// painter's scale and not with the device's resolution. A fraction in the size is cut off.
QFont sans(qreal pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(int(pixels));
    font.setWeight(weight);
    return font;
}

QFont mono(qreal pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(int(pixels));
    font.setWeight(weight);
    return font;
}

} // namespace

QString keyText(const RecoveryKey& key)
{
    // Skipping empty parts means that a doubled or trailing dash adds no empty block, which would
    // shift the line break below.
    const QStringList blocks = key.displayed().split(QLatin1Char('-'), Qt::SkipEmptyParts);
    QString text;
    for (int i = 0; i < blocks.size(); ++i) {
        // The gap also goes in front of the line break, so the first line ends in two spaces.
        // paint trims each line before drawing it.
        if (i > 0)
            text += QStringLiteral("  ");
        // Index 7 is the eighth block: 14 blocks become 7 and 7, while seven or fewer stay on one
        // line.
        if (i == 7)
            text += QLatin1Char('\n');
        text += blocks.at(i);
    }
    return text;
}

void paint(QPainter& painter, const RecoveryKey& key, const std::optional<ServerChoice>& server, const QDate& created)
{
    // Paired with the restore at the end, so the caller's pen, font, hints and transform come back
    // unchanged.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(QRectF(0, 0, pageWidth, pageHeight), Qt::white);
    const QColor grey(128, 128, 128);
    const qreal width = pageWidth - 2 * margin;
    qreal y = margin;

    // Head: the mark and two lines beside it.
    painter.save();
    // The mark is drawn from the origin, so the origin moves to the margin for it. The inner
    // restore must follow before the text, whose rectangles count from the page's corner.
    painter.translate(margin, y);
    KestrovalenMark::paint(painter, 44);
    painter.restore();
    const QFont title = sans(24, QFont::Bold);
    const QFont body = sans(13);
    const QFontMetricsF titleMetrics(title);
    const QFontMetricsF bodyMetrics(body);
    const qreal headText = titleMetrics.height() + bodyMetrics.height();
    // Centres the two text lines on the mark's height of 44: lines of 40 together start 2 below
    // its top, lines of 50 start 3 above it.
    qreal textY = y + (44 - headText) / 2;
    painter.setPen(Qt::black);
    painter.setFont(title);
    painter.drawText(QRectF(margin + 56, textY, width - 56, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
        QStringLiteral("Kestrovalen Notfall-Kit"));
    painter.setFont(body);
    painter.setPen(grey);
    painter.drawText(QRectF(margin + 56, textY + titleMetrics.height(), width - 56, bodyMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        QStringLiteral("Erstellt am ") + Formatters::longDate(created));
    y += 44 + 18;

    // The explanation, wrapped.
    painter.setPen(Qt::black);
    painter.setFont(body);
    const QString explanation = QStringLiteral(
        "Mit diesem Schlüssel öffnest du dein Kestrovalen-Konto auf jedem Computer. Er ist der einzige Zugang zu "
        "deinen Dokumenten. Niemand kann ihn zurücksetzen. Bewahre diese Seite offline und sicher auf, zum Beispiel "
        "bei deinen Unterlagen.");
    // Measured before drawing, since the number of wrapped lines depends on the system font. The
    // height of 1000 is only room to measure in; the measured height moves everything below.
    const QRectF explanationBounds
        = painter.boundingRect(QRectF(margin, y, width, 1000), Qt::AlignLeft | Qt::TextWordWrap, explanation);
    painter.drawText(QRectF(margin, y, width, explanationBounds.height()), Qt::AlignLeft | Qt::TextWordWrap,
        explanation);
    y += explanationBounds.height() + 18;

    // The server, also as an empty line when none is known.
    const QFont caption = sans(10);
    const QFontMetricsF captionMetrics(caption);
    painter.setFont(caption);
    painter.setPen(grey);
    painter.drawText(QRectF(margin, y, width, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
        QStringLiteral("Server"));
    y += captionMetrics.height() + 4;
    const QFont serverFont = mono(13);
    const QFontMetricsF serverMetrics(serverFont);
    painter.setFont(serverFont);
    painter.setPen(Qt::black);
    // Without a server the text is empty but y still advances by a full line, so the key box sits
    // at the same height either way.
    const QString serverText = server ? server->url.toString() : QString();
    painter.drawText(QRectF(margin, y, width, serverMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, serverText);
    y += serverMetrics.height() + 18;

    // The key box.
    const QFont keyFont = mono(18, QFont::DemiBold);
    const QFontMetricsF keyMetrics(keyFont);
    // Padding, caption, gap, two key lines, padding. The factor 2 has to match the two lines that
    // keyText yields; a third would run out of the box.
    const qreal boxHeight = 16 + captionMetrics.height() + 6 + 2 * keyMetrics.lineSpacing() + 16;
    const QRectF box(margin, y, width, boxHeight);
    QColor border = grey;
    border.setAlphaF(0.5);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    // A pen one unit wide is centred on its path, so half a unit of inset keeps the whole stroke
    // inside the box.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.setFont(caption);
    painter.setPen(grey);
    painter.drawText(QRectF(box.left() + 16, box.top() + 16, box.width() - 32, captionMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Notfallschlüssel"));
    painter.setFont(keyFont);
    painter.setPen(Qt::black);
    const QStringList lines = keyText(key).split(QLatin1Char('\n'));
    qreal lineY = box.top() + 16 + captionMetrics.height() + 6;
    for (const QString& line : lines) {
        // Drawing at a point places the baseline there, so the ascent is added to the line's top.
        // Text drawn this way is not wrapped, which would break the key's layout.
        painter.drawText(QPointF(box.left() + 16, lineY + keyMetrics.ascent()), line.trimmed());
        lineY += keyMetrics.lineSpacing();
    }
    painter.restore();
}

QByteArray pdf(const RecoveryKey& key, const std::optional<ServerChoice>& server, const QDate& created)
{
    // Declared outside the inner scope, so the painter, the writer and the buffer are all gone
    // before the bytes are judged and returned.
    QByteArray bytes;
    {
        QBuffer buffer(&bytes);
        if (!buffer.open(QIODevice::WriteOnly))
            return {};
        QPdfWriter writer(&buffer);
        writer.setTitle(QStringLiteral("Kestrovalen Notfall-Kit"));
        writer.setCreator(QStringLiteral("Kestrovalen"));
        writer.setResolution(72);
        // Without margins the painter's origin is the sheet's corner, which paint expects because
        // it adds its own margin.
        writer.setPageLayout(QPageLayout(QPageSize(QSizeF(pageWidth, pageHeight), QPageSize::Point),
            QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
        QPainter painter;
        if (!painter.begin(&writer))
            return {};
        // The writer's device pixels are points at 72 dpi.
        paint(painter, key, server, created);
        // Ended by hand, not by the destructor, because only the return value tells whether the
        // document was completed.
        if (!painter.end())
            return {};
    }
    // A last check that a document reached the buffer. Every failure here comes out as empty
    // bytes, the sign that save and write test for.
    if (!bytes.startsWith("%PDF"))
        return {};
    return bytes;
}

std::optional<QString> write(const QString& path, const QByteArray& pdf)
{
    const QString failed = QStringLiteral("Das Notfall-Kit konnte nicht gespeichert werden.");
    // Refused before the file is opened, so an existing kit at this path stays as it is.
    if (pdf.isEmpty())
        return QStringLiteral("Das Notfall-Kit konnte nicht erstellt werden.");
    // QSaveFile writes to a temporary file and puts it in place at commit, so each early return
    // below leaves an older file at the path untouched.
    QSaveFile file(path);
    // Private from the first byte: the key must not be readable by others.
    if (!file.open(QIODevice::WriteOnly))
        return failed;
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return failed;
    }
    // A short write counts as a failure too; half a PDF must not replace a complete one.
    if (file.write(pdf) != pdf.size()) {
        file.cancelWriting();
        return failed;
    }
    // Errors that show up only when the data is flushed or the file is renamed surface here, so
    // success is reported no earlier.
    if (!file.commit())
        return failed;
    return std::nullopt;
}

Saved save(Dialogs& dialogs, const RecoveryKey& key, const std::optional<ServerChoice>& server, const QDate& created)
{
    const QByteArray bytes = pdf(key, server, created);
    if (bytes.isEmpty())
        return {std::nullopt, QStringLiteral("Das Notfall-Kit konnte nicht erstellt werden.")};
    const std::optional<QString> path = dialogs.saveFile(QStringLiteral("Notfall-Kit sichern"), fileName,
        QStringLiteral("PDF-Dokument (*.pdf)"), QString());
    // Closing the dialog is no failure: both fields stay empty, and the caller has nothing to
    // report.
    if (!path || path->isEmpty())
        return {};
    if (std::optional<QString> failure = write(*path, bytes))
        return {std::nullopt, std::move(failure)};
    return {path, std::nullopt};
}

QString savedText(const QString& path)
{
    return QStringLiteral("Notfall-Kit gesichert: ") + QFileInfo(path).fileName();
}

void print(QWidget* parent, const RecoveryKey& key, const std::optional<ServerChoice>& server, const QDate& created)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(QStringLiteral("Kestrovalen Notfall-Kit"));
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Portrait);
    // Full page and zero margins put the origin at the paper's corner, so the centring below
    // counts from the sheet and not from its printable area.
    printer.setFullPage(true);
    printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
    QPrintDialog dialog(&printer, parent);
    dialog.setWindowTitle(QStringLiteral("Notfall-Kit drucken"));
    if (WidgetDialogs::run(dialog) != QDialog::Accepted)
        return;
    QPainter painter;
    if (!painter.begin(&printer))
        return;
    // Fit the page to the paper, centred, without rotating it.
    const QRectF paper = printer.pageLayout().fullRectPixels(printer.resolution());
    // The smaller ratio lets the whole page fit. Paper of 1190 by 2000 pixels gives 2 and about
    // 2.38, so the scale is 2, the page takes 1190 by 1684, and it moves down by 158.
    const qreal scale = std::min(paper.width() / pageWidth, paper.height() / pageHeight);
    // The shift is in device pixels and so has to come before scale, which would otherwise
    // multiply it.
    painter.translate((paper.width() - pageWidth * scale) / 2, (paper.height() - pageHeight * scale) / 2);
    painter.scale(scale, scale);
    paint(painter, key, server, created);
    painter.end();
}

} // namespace kestrovalen::EmergencyKit
