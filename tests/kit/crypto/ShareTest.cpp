/*
 * Checks sharing files by link from the byte layout up to the stamp on a PDF. A bundle is a
 * length, a JSON header and the files' bytes end to end; seal() encrypts it and hands out the key
 * as text, and open() reverses both steps. Hand-built bundles sealed under a fixed key reach the
 * errors that seal() would not produce. The watermark cases draw small PDFs, stamp them and read
 * the result back through Poppler and qpdf.
 */
#include "kit/crypto/Share.h"

#include "kit/core/AnswerDecodingError.h"
#include "kit/core/Base64.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/extraction/ShareWatermark.h"
#include "support/TestUtil.h"

#include <poppler/qt6/poppler-qt6.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QBuffer>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// A known key lets hand-made bundles be sealed here and opened through keyText, which must encode
// the same 32 bytes.
SymmetricKey fixedKey()
{
    SymmetricKey key;
    (void)SymmetricKey::fromBytes(QByteArray(32, '\x2a'), &key);
    return key;
}

// A bundle assembled by hand, as a recipient's page would read it.
QByteArray rawBundle(const QByteArray& header, const QByteArray& rest)
{
    QByteArray out(4, '\0');
    // The header length comes first as four big-endian bytes: the 18-byte header
    // {"files":[],"v":1} gives 00 00 00 12.
    qToBigEndian(quint32(header.size()), out.data());
    return out + header + rest;
}

// The text "share" has to match the one Share::open() uses, or the envelope would fail before the
// bundle is looked at.
QByteArray sealBundle(const QByteArray& bundle)
{
    return Envelope::seal(bundle, fixedKey(), u"share");
}

const QString keyText = Base64URL::encode(QByteArray(32, '\x2a'));

} // namespace

TEST(Share, BundleFormat)
{
    EXPECT_EQ(Share::bundle({}, std::nullopt), rawBundle(R"({"files":[],"v":1})", {}));
    // An empty note is written like no note, but a single space is kept, so the note is not
    // trimmed.
    EXPECT_EQ(Share::bundle({}, QString()), Share::bundle({}, std::nullopt));
    EXPECT_EQ(Share::bundle({}, QStringLiteral(" ")), rawBundle(R"({"files":[],"note":" ","v":1})", {}));

    const std::vector<Share::File> files { { QStringLiteral("a/b.pdf"), QStringLiteral("application/pdf"), "abc" },
                                           { QStringLiteral("Ausweis ä.jpg"), QStringLiteral("image/jpeg"), "12345" } };
    // Header keys stand in alphabetical order and slashes are escaped. The file bytes follow
    // without separators, so the sizes 3 and 5 are what divides abc12345 again.
    EXPECT_EQ(Share::bundle(files, QStringLiteral("Für die Bank")),
              rawBundle(R"({"files":[{"name":"a\/b.pdf","size":3,"type":"application\/pdf"},{"name":"Ausweis ä.jpg","size":5,"type":"image\/jpeg"}],"note":"Für die Bank","v":1})",
                        "abc12345"));
}

TEST(Share, SealedBundleOpensWithTheLinkKey)
{
    const std::vector<Share::File> files { { QStringLiteral("a.pdf"), QStringLiteral("application/pdf"), "abc" },
                                           { QStringLiteral("b.jpg"), QStringLiteral("image/jpeg"), "12345" } };
    const SymmetricKey key = SymmetricKey::random();
    const Share::Sealed sealed = Share::seal(files, QStringLiteral("Notiz"), key);
    // 32 bytes are 256 bits, which take 43 Base64 characters without padding.
    EXPECT_EQ(sealed.key.size(), 43);
    EXPECT_EQ(Base64URL::decode(sealed.key), key.toByteArray());
    // Opening the envelope directly shows that the plaintext is the plain bundle, before
    // Share::open() is trusted to parse it.
    EXPECT_EQ(Envelope::open(sealed.ciphertext, key, u"share"), Share::bundle(files, QStringLiteral("Notiz")));

    const Share::Opened opened = Share::open(sealed.ciphertext, sealed.key);
    EXPECT_EQ(opened.note, QStringLiteral("Notiz"));
    EXPECT_EQ(opened.files, files);

    const Share::Opened empty = Share::open(Share::seal({}, std::nullopt, key).ciphertext, sealed.key);
    EXPECT_FALSE(empty.note);
    EXPECT_TRUE(empty.files.empty());

    // A well-formed but different key fails authentication, which callers can tell from a
    // malformed link.
    EXPECT_EQ(test::expectThrow<CryptoError>([&] { (void)Share::open(sealed.ciphertext, Base64URL::encode(SymmetricKey::random().view())); }).errorCase(),
              CryptoError::Case::authenticationFailed);
}

TEST(Share, OpeningRefusesWhatDoesNotAddUp)
{
    // Wrong-sized or broken key texts fail before the envelope is touched.
    for (const QString& key : { keyText.left(42), keyText + u'A', QStringLiteral("*") })
        EXPECT_EQ(test::expectThrow<CryptoError>([&] { (void)Share::open(QByteArray(), key); }).errorCase(), CryptoError::Case::malformed);

    const QByteArray twoFiles = R"({"v":2,"note":null,"files":[{"name":"a","type":"t","size":3},{"name":"b","type":"t","size":5}]})";
    // In turn: too few bytes for the length field, a header of two bytes with one present, seven
    // bytes of data where the header promises eight, and a negative size. The explicit count in
    // the first is needed because a C string would end at its first zero byte.
    for (const QByteArray& bundle : {
             QByteArray("\0\0\0", 3),
             rawBundle("{}", {}).left(5),
             rawBundle(twoFiles, "abc1234"),
             rawBundle(R"({"v":1,"files":[{"name":"a","type":"t","size":-1}]})", "abc") }) {
        EXPECT_EQ(test::expectThrow<CryptoError>([&] { (void)Share::open(sealBundle(bundle), keyText); }).errorCase(), CryptoError::Case::malformed)
            << bundle.toHex().toStdString();
    }

    // Version 2 reads like 1, a null note is absent, trailing bytes are ignored.
    const Share::Opened opened = Share::open(sealBundle(rawBundle(twoFiles, "abc12345trailing")), keyText);
    EXPECT_FALSE(opened.note);
    ASSERT_EQ(opened.files.size(), 2u);
    // The second file starts at offset 3, after abc, and its size of 5 ends it before the trailing
    // text.
    EXPECT_EQ(opened.files[1].data, "12345");

    // Once the layout holds, a header that is no JSON, lacks its file list or has a file without a
    // type is a decoding error and not a CryptoError.
    for (const QByteArray& header : { QByteArray("not json"), QByteArray(R"({"v":1})"), QByteArray(R"({"v":1,"files":[{"name":"a","size":1}]})") })
        (void)test::expectThrow<AnswerDecodingError>([&] { (void)Share::open(sealBundle(rawBundle(header, "x")), keyText); });
}

// The stamp over real PDFs, read back with Poppler.

namespace {

// Draws one page with a line of text and a blue rule, both of which the stamp must leave in place.
QByteArray letterPdf(QPageSize size, const QString& line)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(size);
    writer.setPageMargins(QMarginsF());
    // At 72 dots per inch one painter unit is one point, and without margins the coordinates count
    // from the page's top left corner.
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 12));
    painter.drawText(QPointF(60, 100), line);
    painter.setPen(QPen(Qt::blue, 4));
    painter.drawLine(QPointF(60, 120), QPointF(300, 120));
    // Ending the painter completes the PDF, so it has to happen before the bytes are returned.
    painter.end();
    return bytes;
}

std::unique_ptr<Poppler::Document> load(const QByteArray& pdf)
{
    auto document = Poppler::Document::loadFromData(pdf);
    EXPECT_TRUE(document && !document->isLocked());
    return document;
}

// Returns the first page's content with its stream filters undone, so that drawing operators can
// be searched as text. It expects the page to hold a single content stream.
std::string pageContent(const QByteArray& pdf)
{
    QPDF qpdf;
    // qpdf reads from the caller's memory without copying it, so pdf has to outlive the QPDF
    // object.
    qpdf.processMemoryFile("stamped", pdf.constData(), size_t(pdf.size()));
    auto pages = QPDFPageDocumentHelper(qpdf).getAllPages();
    return pages.at(0).getObjectHandle().getKey("/Contents").getStreamData()->getSize() > 0
        ? std::string(reinterpret_cast<const char*>(pages.at(0).getObjectHandle().getKey("/Contents").getStreamData()->getBuffer()),
                      pages.at(0).getObjectHandle().getKey("/Contents").getStreamData()->getSize())
        : std::string();
}

} // namespace

TEST(ShareWatermark, StampsEveryPageAndKeepsItsText)
{
    const QByteArray original = letterPdf(QPageSize(QPageSize::A4), QStringLiteral("Bruttobezug 4250,00 EUR"));
    const auto stamped = Share::watermark(original, QStringLiteral("Nur für die Hausbank"));
    ASSERT_TRUE(stamped);

    const auto document = load(*stamped);
    ASSERT_EQ(document->numPages(), 1);
    const auto page = document->page(0);
    EXPECT_EQ(page->pageSizeF(), QSizeF(595, 842));
    EXPECT_EQ(document->info(QStringLiteral("Creator")), QStringLiteral("Kestrovalen"));

    // The original text layer survives beside the stamp's.
    const QString text = page->text(QRectF());
    EXPECT_TRUE(text.contains(QStringLiteral("Bruttobezug 4250,00 EUR"))) << text.toStdString();
    EXPECT_GE(text.count(QStringLiteral("Nur für die Hausbank")), 1) << text.toStdString();

    // Large: 595/22 points, turned by atan2(842, 595); small: 8 points at (24, 14).
    const std::string content = pageContent(*stamped);
    EXPECT_NE(content.find("/StampBold 27.0455 Tf"), std::string::npos) << content;
    // The matrix holds cosine and sine of the page diagonal's angle: the diagonal is about 1031.01
    // points, so 595 and 842 divided by it give 0.5771 and 0.8167.
    EXPECT_NE(content.find("0.5771 0.8167 -0.8167 0.5771 0 0 cm"), std::string::npos) << content;
    EXPECT_NE(content.find("/Stamp 8 Tf 24.0000 14.0000 Td"), std::string::npos) << content;

    // Rendered: the page centre is tinted red by the translucent stamp, the
    // original blue rule is still drawn, and the corners stay white.
    const QImage image = page->renderToImage(72, 72);
    // At 72 dots per inch one pixel is one point. The size is asserted first because the loops and
    // samples below use fixed pixel positions.
    ASSERT_EQ(image.size(), QSize(595, 842));
    int reddish = 0;
    // A square of 100 by 100 pixels around the page centre.
    for (int y = 371; y < 471; ++y) {
        for (int x = 247; x < 347; ++x) {
            const QColor c = image.pixelColor(x, y);
            // Grey and black have equal channels and do not count; a pixel has to lean clearly
            // towards red.
            reddish += (c.red() > c.green() + 40 && c.red() > c.blue() + 20) ? 1 : 0;
        }
    }
    EXPECT_GT(reddish, 200);
    // The rule runs from x 60 to 300 at y 120 and is four points thick, so this pixel lies well
    // inside it.
    const QColor rule = image.pixelColor(200, 120);
    EXPECT_GT(rule.blue(), 150);
    EXPECT_LT(rule.red(), 100);
    EXPECT_EQ(image.pixelColor(590, 5), QColor(Qt::white));
}

TEST(ShareWatermark, SmallPagesRotatedPagesAndRefusals)
{
    const auto small = Share::watermark(letterPdf(QPageSize(QSizeF(200, 150), QPageSize::Point), QStringLiteral("klein")), QStringLiteral("Kopie"));
    ASSERT_TRUE(small);
    EXPECT_EQ(load(*small)->page(0)->pageSizeF(), QSizeF(200, 150));
    // 200/22 would be about 9.1 points, so the large stamp has a lower limit of 14.
    EXPECT_NE(pageContent(*small).find("/StampBold 14.0000 Tf"), std::string::npos);

    // A page turned by /Rotate keeps its media box; its drawing is fitted in.
    QPDF two;
    const QByteArray letter = letterPdf(QPageSize(QPageSize::A4), QStringLiteral("gedreht"));
    two.processMemoryFile("letter", letter.constData(), size_t(letter.size()));
    // The turn is set on the page object and written out to memory, which gives watermark() a real
    // rotated file.
    QPDFPageDocumentHelper(two).getAllPages().at(0).getObjectHandle().replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
    QPDFWriter writer(two);
    writer.setOutputMemory();
    writer.write();
    const auto buffer = writer.getBufferSharedPointer();
    const auto rotated = Share::watermark(QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), qsizetype(buffer->getSize())), QStringLiteral("x"));
    ASSERT_TRUE(rotated);
    const auto document = load(*rotated);
    // Poppler swaps width and height for a page turned by 90 degrees, so an upright size shows
    // that the stamped page no longer carries the turn.
    EXPECT_EQ(document->page(0)->pageSizeF(), QSizeF(595, 842));
    EXPECT_TRUE(document->page(0)->text(QRectF()).contains(QStringLiteral("gedreht")));

    // A valid PDF without pages is refused like one that cannot be read.
    QPDF empty;
    empty.emptyPDF();
    QPDFWriter emptyWriter(empty);
    emptyWriter.setOutputMemory();
    emptyWriter.write();
    const auto emptyBuffer = emptyWriter.getBufferSharedPointer();
    EXPECT_FALSE(Share::watermark(QByteArray(reinterpret_cast<const char*>(emptyBuffer->getBuffer()), qsizetype(emptyBuffer->getSize())), QStringLiteral("x")));
    EXPECT_FALSE(Share::watermark("no pdf at all", QStringLiteral("x")));
    // The first third of the file lacks the cross-reference table and trailer, which stand at the
    // end.
    EXPECT_FALSE(Share::watermark(letter.left(letter.size() / 3), QStringLiteral("x")));
}
