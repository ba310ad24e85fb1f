// A share created on the real server, fetched by a recipient with only the
// link, and opened with the key from the link's fragment.
#include "SignedInVault.h"

#include "kit/crypto/Share.h"
#include "kit/extraction/ShareWatermark.h"
#include "kit/network/ServerClient.h"
#include "support/HttpClient.h"
#include "support/ServerProcess.h"

#include <QBuffer>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <httplib.h>
#include <poppler/qt6/poppler-qt6.h>

#include <gtest/gtest.h>

using namespace kestrovalen;

TEST(ShareLink, RecipientOpensTheShareWithTheFragmentKey)
{
    test::SignedInVault signedIn;
    // The names bind by reference in the struct's declaration order, so reordering its members
    // would shift them; signedIn keeps ownership.
    auto& [server, account, base, root, vault] = signedIn;

    // The inner scope destroys painter, writer and buffer in that order, which finishes the PDF
    // before pdf is read below.
    QByteArray pdf;
    {
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        // At 72 dpi one painter unit is one PDF point.
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.drawText(QPointF(60, 100), QStringLiteral("Gehaltsnachweis März"));
    }
    const auto stamped = Share::watermark(pdf, QStringLiteral("Nur für die Wohnungsbewerbung"));
    ASSERT_TRUE(stamped);
    // The second file is 5000 bytes of 'j', not a decodable JPEG: it only has to come back byte
    // for byte.
    const std::vector<Share::File> files { { QStringLiteral("Gehalt.pdf"), QStringLiteral("application/pdf"), *stamped },
                                           { QStringLiteral("Ausweis.jpg"), QStringLiteral("image/jpeg"), QByteArray(5000, 'j') } };
    const Share::Sealed sealed = Share::seal(files, QStringLiteral("Für die Hausverwaltung"), SymmetricKey::random());
    const SharedLink created = vault->client().createShare(sealed.ciphertext, 24, 2);
    ASSERT_TRUE(created.url);
    // createShare got only the ciphertext; the key joins the link here, on the client's side.
    const QString link = *created.url + u'#' + sealed.key;

    // The recipient, as the link's page does it: the fragment never goes to
    // the server.
    const QUrl url(link);
    httplib::Client recipient = test::httpClient("127.0.0.1", server.port());
    // Only the path is requested, so the key after '#' stays out of the request.
    const auto fetched = recipient.Get(url.path(QUrl::FullyEncoded).toStdString() + "/bundle");
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->status, 200);
    // The key is read back from the parsed link, so it must survive the URL round trip.
    const Share::Opened opened = Share::open(QByteArray::fromStdString(fetched->body), url.fragment());
    EXPECT_EQ(opened.note, QStringLiteral("Für die Hausverwaltung"));
    EXPECT_EQ(opened.files, files);
    const auto document = Poppler::Document::loadFromData(opened.files[0].data);
    ASSERT_TRUE(document);
    // An empty rectangle asks Poppler for the whole page's text.
    EXPECT_TRUE(document->page(0)->text(QRectF()).contains(QStringLiteral("Gehaltsnachweis März")));

    const std::vector<SharedLink> listed = vault->client().shares();
    // Fatal, because listed[0] needs an entry.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].views, 1);
}
