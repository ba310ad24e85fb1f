/*
 * Rebuilds a PDF as a new document in which each readable page becomes a form object, drawn
 * upright inside its old media box and covered by two text stamps. For each page, watermark()
 * reads the box, collects the decoded content under a size cap, copies the resources across and
 * joins the output of placement() and stamps() into the new page's content. The stamp text is
 * encoded once by winAnsi(), and the width sum and string escaping rely on that encoding. A page
 * that throws or has no usable box is skipped, while a failure outside the page loop gives no
 * result at all.
 */
#include "kit/extraction/ShareWatermark.h"

#include "kit/extraction/PdfDocument_p.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QtMath>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace kestrovalen::Share {

namespace {

// A page's decoded content is kept in memory; a crafted stream that inflates
// beyond this costs that page, not the machine.
constexpr size_t maximumPageContent = size_t(256) << 20;

// The stamps use two of the standard fonts every PDF reader has, in
// WinAnsiEncoding, so nothing is embedded.
constexpr char largeFont[] = "Helvetica-Bold";
constexpr char smallFont[] = "Helvetica";

// Advance widths of Helvetica-Bold in thousandths of the font size, for the
// WinAnsiEncoding codes 32 to 255.
constexpr std::array<quint16, 224> boldWidths = {
    278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278,
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611,
    975, 722, 722, 722, 722, 667, 611, 778, 722, 278, 556, 722, 611, 833, 722, 778,
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 333, 278, 333, 584, 556,
    333, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556, 278, 889, 611, 611,
    611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584, 0,
    556, 0, 278, 556, 500, 1000, 556, 556, 333, 1000, 667, 333, 1000, 0, 611, 0,
    0, 278, 278, 500, 500, 350, 556, 1000, 333, 1000, 556, 333, 944, 0, 500, 667,
    278, 333, 556, 556, 556, 556, 280, 556, 333, 737, 370, 556, 584, 333, 737, 333,
    400, 584, 333, 333, 333, 611, 556, 278, 333, 333, 365, 556, 834, 834, 834, 611,
    722, 722, 722, 722, 722, 722, 1000, 722, 667, 667, 667, 667, 278, 278, 278, 278,
    722, 722, 778, 778, 778, 778, 778, 584, 778, 722, 722, 722, 722, 667, 667, 611,
    556, 556, 556, 556, 556, 556, 889, 556, 556, 556, 556, 556, 278, 278, 278, 278,
    611, 611, 611, 611, 611, 611, 611, 584, 611, 611, 611, 611, 611, 556, 611, 556,
};

// WinAnsiEncoding's codes 128 to 159; 0 where the code is unused.
constexpr std::array<char16_t, 32> winAnsiHigh = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

// The text in WinAnsiEncoding; characters outside it become "?", line
// breaks and tabs blanks, so the stamp stays one line.
std::string winAnsi(const QString& text)
{
    std::string out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\t' || u == '\n' || u == '\r') {
            out += ' ';
        } else if ((u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u <= 0xFF)) {
            // In these two ranges the Unicode value and the WinAnsi code are the same number.
            out += char(u);
        } else {
            // The position in the table gives the code: the euro sign at index 0 becomes 0x80, the
            // en dash at index 22 becomes 0x96. The test for 0 keeps a null character from
            // matching an unused slot. A character beyond U+FFFF arrives as two surrogates and so
            // becomes two question marks.
            const auto* hit = std::find(winAnsiHigh.begin(), winAnsiHigh.end(), u);
            out += (u != 0 && hit != winAnsiHigh.end()) ? char(0x80 + (hit - winAnsiHigh.begin())) : '?';
        }
    }
    return out;
}

// Expects text from winAnsi(), which gives no code below 32; a lower one would index outside the
// table. The cast to uchar keeps codes above 127 from turning negative. "AB" at size 14 is (722 +
// 722) * 14 / 1000, about 20.2 points.
double boldWidth(const std::string& encoded, double size)
{
    double units = 0;
    for (const char c : encoded)
        units += boldWidths[size_t(uchar(c)) - 32];
    return units * size / 1000.0;
}

// Brackets and backslashes are escaped, as an unbalanced bracket would end the PDF string early or
// run it into the operators that follow: a(b becomes (a\(b).
std::string pdfString(const std::string& encoded)
{
    std::string out = "(";
    for (const char c : encoded) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + ")";
}

// Fixed notation, because PDF numbers may not have an exponent; four decimals, with a point
// whatever the locale.
std::string number(double value)
{
    return QString::number(value, 'f', 4).toStdString();
}

struct Box {
    double x0, y0, x1, y1;
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
};

// The corners may be stored in either order, so they are sorted first. The negated comparison also
// refuses NaN, and a page without a usable box gets no value and is skipped by the caller.
std::optional<Box> mediaBox(QPDFPageObjectHelper& page)
{
    QPDFObjectHandle box = page.getMediaBox();
    if (!box.isRectangle())
        return std::nullopt;
    const auto r = box.getArrayAsRectangle();
    const Box b { std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx), std::max(r.lly, r.ury) };
    if (!(b.width() > 0 && b.height() > 0) || !std::isfinite(b.width()) || !std::isfinite(b.height()))
        return std::nullopt;
    return b;
}

// End of a qpdf pipeline, with no next stage: it gathers the decoded content in memory. The size
// is checked before the append, so the string never grows past the cap, and the throw ends the
// reading of that page. take() moves the data out and is meant for one call.
class CappedBuffer : public Pipeline {
public:
    CappedBuffer()
        : Pipeline("page content", nullptr)
    {
    }
    void write(unsigned char const* data, size_t length) override
    {
        if (m_data.size() + length > maximumPageContent)
            throw std::length_error("page content too large");
        m_data.append(reinterpret_cast<const char*>(data), length);
    }
    void finish() override { }
    std::string take() { return std::move(m_data); }

private:
    std::string m_data;
};

// Makes a source object copyable into another document: only indirect
// objects cross over, and they bring everything they reference.
QPDFObjectHandle foreign(QPDF& source, QPDF& target, QPDFObjectHandle object)
{
    // The wrapper is made from a shallow copy, so a direct dictionary stays as it is in its page.
    if (!object.isIndirect())
        object = source.makeIndirectObject(object.shallowCopy());
    return target.copyForeignObject(object);
}

// The transform that draws the page, turned by its own /Rotate, into its
// media box: centred, scaled down (never up) with its aspect ratio kept.
std::string placement(QPDFPageObjectHelper& page, const Box& box)
{
    int rotate = 0;
    QPDFObjectHandle rotation = page.getAttribute("/Rotate", false);
    // Brings any angle to 0, 90, 180 or 270, rounding down: -90 becomes 270, 450 becomes 90 and
    // 100 becomes 90. A missing or non-integer value counts as 0.
    if (rotation.isInteger())
        rotate = int(((rotation.getIntValue() % 360) + 360) % 360) / 90 * 90;
    // An upright page already fits its box, so it needs no transform.
    if (rotate == 0)
        return {};
    const bool quarter = rotate % 180 != 0;
    const double w = quarter ? box.height() : box.width();
    const double h = quarter ? box.width() : box.height();
    // A quarter turn swaps the sides. On a 595 by 842 page the turned content is 842 wide, so the
    // scale is 595 / 842, about 0.707; a half turn keeps 1.
    const double scale = std::min({ 1.0, box.width() / w, box.height() / h });
    // /Rotate turns clockwise for display.
    const double angle = -qDegreesToRadians(double(rotate));
    // At multiples of 90 degrees the cosine and sine are 0, 1 or -1; rounding removes the
    // floating-point remainder.
    const double a = std::round(std::cos(angle)) * scale;
    const double b = std::round(std::sin(angle)) * scale;
    const double cx = (box.x0 + box.x1) / 2;
    const double cy = (box.y0 + box.y1) / 2;
    // Chosen so that the centre of the box maps onto itself. For that 595 by 842 page turned by
    // 90, a is 0, b is -0.707, e is 0 and f about 631.2.
    const double e = cx - (a * cx - b * cy);
    const double f = cy - (b * cx + a * cy);
    return number(a) + " " + number(b) + " " + number(-b) + " " + number(a) + " " + number(e) + " " + number(f) + " cm\n";
}

QPDFObjectHandle font(QPDF& pdf, const char* name)
{
    return pdf.makeIndirectObject(QPDFObjectHandle::parse(std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + name
                                                          + " /Encoding /WinAnsiEncoding >>"));
}

// /ca sets the opacity of fills only, which is enough because the stamps are filled text.
QPDFObjectHandle alpha(QPDF& pdf, double value)
{
    return pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /ExtGState /ca " + number(value) + " >>"));
}

std::string stamps(const Box& box, const std::string& text)
{
    // A 595 by 842 page gets a size of about 27; the floor of 14 applies once the shorter side is
    // under 308. The angle follows the box's diagonal, about 55 degrees here.
    const double size = std::max(std::min(box.width(), box.height()) / 22.0, 14.0);
    const double w = boldWidth(text, size);
    const double angle = std::atan2(box.height(), box.width());
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    std::string out;
    out += "q /Large gs 0.85 0.1 0.2 rg\n";
    // The move to the centre must come before the rotation: each cm acts inside the one before, so
    // in the other order the offset itself would be turned about the page origin.
    out += "1 0 0 1 " + number((box.x0 + box.x1) / 2) + " " + number((box.y0 + box.y1) / 2) + " cm\n";
    out += number(c) + " " + number(s) + " " + number(-s) + " " + number(c) + " 0 0 cm\n";
    // Starting half the text width to the left centres the line, and a third of the size down puts
    // the middle of the letters roughly on the diagonal.
    out += "BT /StampBold " + number(size) + " Tf " + number(-w / 2) + " " + number(-size / 3) + " Td " + pdfString(text) + " Tj ET Q\n";
    // The first stamp's Q has undone its matrix, colour and opacity, so this line is placed
    // straight from the lower left corner of the box.
    out += "q /Small gs 0.3 g\n";
    out += "BT /Stamp 8 Tf " + number(box.x0 + 24) + " " + number(box.y0 + 14) + " Td " + pdfString(text) + " Tj ET Q\n";
    return out;
}

} // namespace

// Gives no value when the input cannot be opened, its page tree is too deep, it has no pages, none
// of them could be rebuilt or the result cannot be written.
std::optional<QByteArray> watermark(QByteArrayView pdf, const QString& text)
{
    try {
        // qpdf reads from the buffer for as long as the document lives.
        const std::string input(pdf.data(), size_t(pdf.size()));
        QPDF source;
        source.setSuppressWarnings(true);
        source.processMemoryFile("shared document", input.data(), input.size());
        // Has to come before getAllPages(), which walks the tree.
        if (detail::pageTreeTooDeep(source))
            return std::nullopt;
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(source).getAllPages();
        if (pages.empty())
            return std::nullopt;

        QPDF out;
        out.emptyPDF();
        out.setSuppressWarnings(true);
        // The fonts and opacity states are indirect objects made once, so the pages refer to the
        // same ones instead of each adding its own.
        const QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary(
            { { "/StampBold", font(out, largeFont) }, { "/Stamp", font(out, smallFont) } });
        const QPDFObjectHandle states = QPDFObjectHandle::newDictionary(
            { { "/Large", alpha(out, 0.28) }, { "/Small", alpha(out, 0.8) } });
        const std::string stamp = winAnsi(text);
        QPDFPageDocumentHelper outPages(out);
        int made = 0;

        for (QPDFPageObjectHelper& page : pages) {
            try {
                const auto box = mediaBox(page);
                if (!box)
                    continue;
                CappedBuffer content;
                page.pipeContents(&content);

                QPDFObjectHandle form = out.newStream(content.take());
                QPDFObjectHandle formDict = form.getDict();
                formDict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
                formDict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
                // The form is clipped to its /BBox, so content outside the media box stays hidden
                // even after the page is turned or scaled.
                formDict.replaceKey("/BBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(box->x0, box->y0, box->x1, box->y1)));
                // getAttribute() also finds resources inherited from a parent node, which the new
                // document does not have. Without them the content's font and image names would
                // lead nowhere.
                QPDFObjectHandle resources = page.getAttribute("/Resources", false);
                formDict.replaceKey("/Resources", resources.isDictionary() ? foreign(source, out, resources) : QPDFObjectHandle::newDictionary());
                // The transparency group goes along so that blending inside the page keeps its
                // setting.
                QPDFObjectHandle group = page.getObjectHandle().getKey("/Group");
                if (group.isDictionary())
                    formDict.replaceKey("/Group", foreign(source, out, group));

                // The q and Q keep the placement matrix away from the stamps, which are written
                // last and so lie on top of the page.
                const std::string drawing = "q\n" + placement(page, *box) + "/Page Do\nQ\n" + stamps(*box, stamp);
                // The page is built afresh from these keys alone. /Rotate is left out because
                // placement() has already turned the content; adding it would turn the page twice.
                // Annotations of the source page do not come along.
                QPDFObjectHandle newPage = out.makeIndirectObject(QPDFObjectHandle::newDictionary({
                    { "/Type", QPDFObjectHandle::newName("/Page") },
                    { "/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(box->x0, box->y0, box->x1, box->y1)) },
                    { "/Resources", QPDFObjectHandle::newDictionary({ { "/XObject", QPDFObjectHandle::newDictionary({ { "/Page", form } }) },
                                                                      { "/Font", fonts },
                                                                      { "/ExtGState", states } }) },
                    { "/Contents", out.newStream(drawing) },
                }));
                // With false the page is appended at the end, which keeps the source order.
                outPages.addPage(QPDFPageObjectHelper(newPage), false);
                ++made;
            } catch (const std::exception&) {
                // A page that cannot be read is left out, as if it were not there.
            }
        }
        if (made == 0)
            return std::nullopt;

        out.getTrailer().replaceKey("/Info", out.makeIndirectObject(QPDFObjectHandle::newDictionary(
                                                 { { "/Creator", QPDFObjectHandle::newString("Kestrovalen") } })));
        QPDFWriter writer(out);
        writer.setOutputMemory();
        // Streams copied from the source may be read only now, so source and input have to outlive
        // this call.
        writer.write();
        const std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
        // The bytes are copied, so the result does not depend on the writer's buffer.
        return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), qsizetype(buffer->getSize()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace kestrovalen::Share
