// A share recipient with nothing but a browser: Debian's Chromium opens the
// link that the application hands out, and the page decrypts what the kit
// sealed.

#include "RawApi.h"

#include "support/HeadlessBrowser.h"

#include "kit/crypto/Share.h"

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// Noise keeps it large: the page then reads the bundle in many pieces.
QByteArray pngImage()
{
    QImage image(400, 300, QImage::Format_RGB32);
    QRandomGenerator noise(40);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, noise.generate() | 0xff000000u);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray pdfDocument()
{
    return QByteArrayLiteral("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                             "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                             "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\n"
                             "trailer<</Root 1 0 R>>\n%%EOF\n");
}

// A share as the application makes it: sealed by the kit, uploaded, and the
// link built from the server's address and the key.
struct SharedFiles {
    std::string id;
    std::string link;
};

SharedFiles share(RawApi& api, const TestAccount& account, const std::vector<Share::File>& files,
                  const std::optional<QString>& note, const char* maxViews)
{
    const Share::Sealed sealed = Share::seal(files, note, SymmetricKey::random());
    const Reply created = api.post("/api/v1/shares", sealed.ciphertext.toStdString(),
                                   with(with(account.auth(), "X-Kestrovalen-Expires-Hours", "24"),
                                        "X-Kestrovalen-Max-Views", maxViews),
                                   "application/octet-stream");
    EXPECT_EQ(created.status, 201) << created.body;
    return {created.json().value("id", ""), created.json().value("url", "") + "#" + sealed.key.toStdString()};
}

// The page's state once it has settled on one of the given ones, or "no
// page" when the address gave something else.
std::string settled(HeadlessBrowser& browser, const std::string& states)
{
    return browser.waitFor("((page) => page ? '" + states + "'.split(' ').includes(page.dataset.state) && page.dataset.state"
                           " : document.readyState === 'complete' && 'no page')(document.getElementById('share'))");
}

// The element's text while it is shown.
std::optional<std::string> text(HeadlessBrowser& browser, const std::string& selector)
{
    const nlohmann::json shown = browser.run(
        "const e = document.querySelector(arguments[0]); return e && !e.closest('[hidden]') ? e.textContent : null;", {selector});
    return shown.is_string() ? std::optional(shown.get<std::string>()) : std::nullopt;
}

// A fresh load even where only the fragment differs, which a browser would
// otherwise take as a move within the open page.
void visit(HeadlessBrowser& browser, const std::string& url)
{
    browser.open("about:blank");
    browser.open(url);
}

} // namespace

TEST(SharePageInBrowser, OpensTheKitsBundleAndOffersTheOriginalBytesOnce)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const std::vector<Share::File> files {
        {QStringLiteral("Lohnabrechnung März 2026.pdf"), QStringLiteral("application/pdf"), pdfDocument()},
        {QStringLiteral("Ausweis (Vorderseite).png"), QStringLiteral("image/png"), pngImage()},
        // A sharer's page must not run as the share page's own.
        {QStringLiteral("Hinweis.html"), QStringLiteral("text/html"), QByteArrayLiteral("<script>alert(1)</script>")},
    };
    // Shown in decimal units, as the application shows them.
    ASSERT_LT(files[0].data.size(), 1000);
    ASSERT_GT(files[1].data.size(), 100 * 1000);
    ASSERT_LT(files[1].data.size(), 999 * 1000);
    const std::string sizes[] = {std::to_string(files[0].data.size()) + " Bytes",
                                 std::to_string(qRound(files[1].data.size() / 1000.0)) + " KB", "25 Bytes"};
    const QString note = QStringLiteral("Nur für die Wohnungsbewerbung Musterstraße 1/2\nBitte nicht weitergeben.");
    const SharedFiles shared = share(api, account, files, note, "1");

    // Phone-sized: the page must fit without sideways scrolling.
    HeadlessBrowser browser(HeadlessBrowser::Screen::phone);
    visit(browser, shared.link);
    ASSERT_EQ(settled(browser, "ready unusable failed"), "ready");
    EXPECT_EQ(views(api, account, shared.id), 0) << "the page alone is no view";
    browser.click("#open");
    ASSERT_EQ(settled(browser, "opened failed"), "opened") << text(browser, "#message").value_or("");

    EXPECT_EQ(text(browser, "#note-text"), note.toStdString());
    const nlohmann::json rows = browser.run(
        "return [...document.querySelectorAll('#files li')].map(li => ({"
        "name: li.querySelector('.name').textContent, size: li.querySelector('.size').textContent,"
        "open: !!li.querySelector('a.open'), download: li.querySelector('a.download').getAttribute('download')}));");
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_TRUE(browser.run("return document.documentElement.scrollWidth <= window.innerWidth;").get<bool>());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name.toStdString());
        EXPECT_EQ(rows[i]["name"], files[i].name.toStdString());
        EXPECT_EQ(rows[i]["download"], files[i].name.toStdString());
        EXPECT_EQ(rows[i]["open"], files[i].type != QStringLiteral("text/html"));
        EXPECT_EQ(rows[i]["size"], sizes[i]);
        if (i < 2) {
            browser.click("#files li:nth-child(" + std::to_string(i + 1) + ") a.download");
            EXPECT_TRUE(browser.downloaded(files[i].name) == files[i].data);
        }
    }
    EXPECT_EQ(views(api, account, shared.id), 1);

    // Opened again: the one allowed view is spent.
    visit(browser, shared.link);
    ASSERT_EQ(settled(browser, "ready unusable failed"), "ready");
    browser.click("#open");
    ASSERT_EQ(settled(browser, "opened failed"), "failed");
    EXPECT_EQ(text(browser, "#message"), "Dieser Link wurde bereits so oft aufgerufen, wie erlaubt, und gilt nicht mehr.");
    EXPECT_EQ(text(browser, "#result"), std::nullopt);
}

TEST(SharePageInBrowser, TellsAWrongMissingOrWithdrawnLinkApart)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount account;
    account.create(api, server.baseUrl());
    const SharedFiles shared
        = share(api, account, {{QStringLiteral("a.pdf"), QStringLiteral("application/pdf"), pdfDocument()}}, std::nullopt, "0");
    const std::string address = shared.link.substr(0, shared.link.find('#'));
    const std::string otherKey = Share::seal({}, std::nullopt, SymmetricKey::random()).key.toStdString();

    const struct {
        std::string fragment;
        bool press; // a link that cannot be opened offers no button
        std::string message;
    } cases[] = {
        {"#" + otherKey, true, "Entschlüsselung fehlgeschlagen. Falscher Schlüssel oder manipulierte Daten."},
        {"", false, "In diesem Link fehlt der Schlüssel (der Teil nach „#“). Bitte öffne den vollständigen Link, so wie du ihn bekommen hast."},
        {"#" + otherKey.substr(0, 40), false,
         "Der Schlüssel in diesem Link ist unvollständig oder ungültig. Bitte öffne den vollständigen Link, so wie du ihn bekommen hast."},
    };
    HeadlessBrowser browser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fragment);
        visit(browser, address + c.fragment);
        ASSERT_EQ(settled(browser, "ready unusable failed"), c.press ? "ready" : "unusable");
        if (c.press) {
            browser.click("#open");
            ASSERT_EQ(settled(browser, "opened failed"), "failed");
        }
        EXPECT_EQ(text(browser, "#message"), c.message);
        EXPECT_EQ(text(browser, "#open"), std::nullopt);
        EXPECT_EQ(text(browser, "#result"), std::nullopt);
    }
    EXPECT_EQ(views(api, account, shared.id), 1) << "only the pressed button counts";

    ASSERT_EQ(api.del("/api/v1/shares/" + shared.id, account.auth()).status, 200);
    visit(browser, shared.link);
    ASSERT_EQ(settled(browser, "ready unusable failed"), "ready");
    browser.click("#open");
    ASSERT_EQ(settled(browser, "opened failed"), "failed");
    EXPECT_EQ(text(browser, "#message"), "Dieser Link ist abgelaufen oder wurde zurückgezogen.");
}
