/*
 * Draws SVG symbols from the resources in any colour and at the exact pixel size wanted.
 * resolved() turns a requested name into that of a symbol to draw, svgData() keeps the bytes of
 * each file, and tinted() renders and recolours them. Icons do this through SymbolEngine, which
 * picks the colour for each mode and shares its results through QPixmapCache; pixmap() fills the
 * shape with a brush and caches no result. The caches have no lock, so all of this belongs on the
 * GUI thread.
 */
#include "app/look/Icons.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <optional>

// Outside any namespace, as the resource initialiser requires.
static void initialiseIconResources()
{
    // Resources linked in from a static library aren't registered by themselves; this call does
    // it.
    Q_INIT_RESOURCE(icons);
}

namespace kestrovalen::Icons {

namespace {

// Returned by resolved() without a further check, so a symbol of this name has to exist.
const QString fallback = QStringLiteral("doc");

const char* kindSymbol(DocumentKind kind)
{
    // Without a default case, a compiler can warn when a new kind is not handled here.
    switch (kind) {
    case DocumentKind::payslip:
        return "eurosign.bank.building";
    case DocumentKind::invoice:
        return "doc.text";
    case DocumentKind::contract:
        return "signature";
    case DocumentKind::insurance:
        return "shield.lefthalf.filled";
    case DocumentKind::tax:
        return "building.columns";
    case DocumentKind::certificate:
        return "rosette";
    case DocumentKind::identity:
        return "person.text.rectangle";
    case DocumentKind::other:
        break;
    }
    return "doc";
}

QString resourcePath(const QString& name)
{
    return QStringLiteral(":/icons/") + name + QStringLiteral(".svg");
}

// The symbol's SVG, read once; the name of the symbol actually used.
QString resolved(const QString& name)
{
    // The comma expression runs the registration once, on the first call, before any file is
    // looked up below.
    static const bool initialised = (initialiseIconResources(), true);
    Q_UNUSED(initialised);
    // A name is a single path segment, never a path into the resources.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || !QFile::exists(resourcePath(name))) {
        // The kit names the kinds' symbols with freedesktop icon names.
        for (const DocumentKind kind : DocumentKind::allCases()) {
            // A name without a file may still be the one a document kind uses; it is exchanged for
            // that kind's symbol.
            if (kind.symbol() == name)
                return QString::fromLatin1(kindSymbol(kind));
        }
        return fallback;
    }
    return name;
}

// The reference points into the hash and may not outlive the next insertion, so callers use it at
// once. A file that can't be read is stored as empty data and not tried again.
const QByteArray& svgData(const QString& name)
{
    static QHash<QString, QByteArray> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        QFile file(resourcePath(name));
        it = cache.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return *it;
}

// The symbols are drawn in black with white cut-outs; the darkness of each
// pixel becomes the coverage of the wanted colour.
QImage tinted(const QByteArray& svg, const QSize& pixels, const QColor& color)
{
    // The premultiplied format is what lets the loop below take the red value straight from the
    // alpha.
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(svg);
    {
        // The inner block ends the painter before the pixels are read and changed directly.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The symbol keeps its square shape, centred: in 24 by 16 pixels it is 16 wide and starts
        // at x = 4.
        const int side = std::min(pixels.width(), pixels.height());
        renderer.render(&painter, QRectF((pixels.width() - side) / 2.0, (pixels.height() - side) / 2.0, side, side));
    }
    const QRgb ink = color.rgb();
    const qreal opacity = color.alphaF();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Opaque black gives 255 - 0 = 255, opaque white 255 - 255 = 0, and half transparent
            // black 128 - 0 = 128.
            const int coverage = qAlpha(line[x]) - qRed(line[x]); // premultiplied: white keeps nothing
            // Scales by the colour's own opacity and rounds: a full 255 at 0.4 becomes 102.
            const int alpha = int(std::max(0, coverage) * opacity + 0.5);
            line[x] = qPremultiply(qRgba(qRed(ink), qGreen(ink), qBlue(ink), alpha));
        }
    }
    return image;
}

// Both paint() and pixmap() end in scaledPixmap(), so there is one place that renders and caches.
// The name must already have gone through resolved().
class SymbolEngine : public QIconEngine {
public:
    SymbolEngine(QString name, std::optional<QColor> color)
        : m_name(std::move(name))
        , m_color(std::move(color))
    {
    }

    QIconEngine* clone() const override { return new SymbolEngine(*this); }
    QString key() const override { return QStringLiteral("kestrovalen-symbol"); }
    QString iconName() override { return m_name; }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        // Takes the ratio of the target device, so the symbol stays sharp on a scaled screen.
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, dpr));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        const QColor color = colorFor(mode);
        const QSize pixels = size * scale;
        // An image without pixels can't be painted on, so an empty size ends here with a null
        // pixmap.
        if (pixels.isEmpty())
            return {};
        // The key holds all that decides the pixels: name, size and colour with its alpha. The
        // scale is left out, so 16 at scale 2 and 32 at scale 1 share one entry.
        const QString cacheKey = QStringLiteral("kestrovalen-symbol-%1-%2x%3-%4")
                                     .arg(m_name)
                                     .arg(pixels.width())
                                     .arg(pixels.height())
                                     .arg(color.rgba(), 8, 16);
        QPixmap pixmap;
        if (!QPixmapCache::find(cacheKey, &pixmap)) {
            pixmap = QPixmap::fromImage(tinted(svgData(m_name), pixels, color));
            QPixmapCache::insert(cacheKey, pixmap);
        }
        // Set after the cache lookup on this copy, which detaches, so the shared entry keeps its
        // own ratio.
        pixmap.setDevicePixelRatio(scale);
        return pixmap;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        // Reports the square that the symbol really fills, so a wide or tall request isn't taken
        // as its size.
        const int side = std::min(size.width(), size.height());
        return { side, side };
    }

private:
    QColor colorFor(QIcon::Mode mode) const
    {
        // Read at each call: after a change of theme, icons without a fixed colour get a new
        // colour and with it a new cache key.
        const QPalette palette = QGuiApplication::palette();
        // A fixed colour stays the same when selected and only fades to 0.4 of its opacity when
        // disabled.
        if (m_color) {
            QColor color = *m_color;
            if (mode == QIcon::Disabled)
                color.setAlphaF(color.alphaF() * 0.4f);
            return color;
        }
        switch (mode) {
        case QIcon::Disabled:
            return palette.color(QPalette::Disabled, QPalette::WindowText);
        case QIcon::Selected:
            return palette.color(QPalette::Active, QPalette::HighlightedText);
        default:
            return palette.color(QPalette::Active, QPalette::WindowText);
        }
    }

    QString m_name;
    std::optional<QColor> m_color;
};

} // namespace

QIcon icon(const QString& symbolName)
{
    return QIcon(new SymbolEngine(resolved(symbolName), std::nullopt));
}

QIcon icon(const QString& symbolName, const QColor& color)
{
    return QIcon(new SymbolEngine(resolved(symbolName), color));
}

QIcon icon(DocumentKind kind)
{
    return icon(QString::fromLatin1(kindSymbol(kind)));
}

QIcon icon(DocumentKind kind, const QColor& color)
{
    return icon(QString::fromLatin1(kindSymbol(kind)), color);
}

QPixmap pixmap(const QString& symbolName, int size, const QBrush& brush, qreal devicePixelRatio)
{
    const QSize pixels = QSize(size, size) * devicePixelRatio;
    if (pixels.isEmpty())
        return {};
    // Black serves only to get the shape; the brush replaces the colour and just the alpha
    // remains.
    QImage image = tinted(svgData(resolved(symbolName)), pixels, Qt::black);
    {
        QPainter painter(&image);
        // SourceIn paints the brush only where the symbol has alpha, and in proportion to it, so
        // soft edges stay soft.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // Lets the brush be given in logical units from 0 to size, whatever the screen's ratio.
        painter.scale(devicePixelRatio, devicePixelRatio);
        painter.fillRect(QRectF(0, 0, size, size), brush);
    }
    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

bool has(const QString& symbolName)
{
    // False for a name that icon() can draw only through a replacement, be it a kind's symbol or
    // the fallback.
    return resolved(symbolName) == symbolName;
}

// The call to resolved() is there for its side effect: it registers the resources before their
// folder is listed. Each name then loses its last four characters, ".svg".
QStringList names()
{
    (void)resolved(fallback);
    QStringList result;
    for (const QString& file : QDir(QStringLiteral(":/icons")).entryList({ QStringLiteral("*.svg") }, QDir::Files))
        result.append(file.chopped(4));
    result.sort();
    return result;
}

} // namespace kestrovalen::Icons
