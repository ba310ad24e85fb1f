// The settings' employer list against the real server: rows with the inbox
// check code and host, and ending a connection after its confirmation.
#include "EmployerTestSupport.h"

#include "app/settings/EmployerSection.h"
#include "kit/core/Url.h"
#include "kit/crypto/InboxKeys.h"
#include "kit/storage/Employers.h"
#include "kit/storage/Vault.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

QStringList visibleTexts(const QWidget& section, const char* name)
{
    QStringList texts;
    for (const QLabel* label : section.findChildren<QLabel*>(QString::fromUtf8(name))) {
        if (label->isVisibleTo(&section))
            texts << label->text();
    }
    return texts;
}

} // namespace

TEST_F(EmployerTest, TheSectionListsEmployersAndEndingAConnectionKeepsWhatIsFiled)
{
    EmployerSection section(model.get());
    section.show();
    await(section.load());
    EXPECT_EQ(visibleTexts(section, "employerEmpty"),
        QStringList {QStringLiteral("Kein Arbeitgeber verbunden. Mit der Einladung deiner Personalabteilung kommen "
                                    "Abrechnungen automatisch und verschlüsselt in Kestrovalen.")});

    // Two employers, the second under another name of the same server.
    const CompanyLink near = Employers::join(*model->vault(), *Url::parse(server.baseUrl()),
        employer.invite(QStringLiteral("Muster GmbH")), key);
    const CompanyLink far = Employers::join(*model->vault(),
        *Url::parse(QStringLiteral("http://localhost:%1").arg(server.port())), employer.invite(QStringLiteral("Beispiel AG")),
        key);
    ASSERT_TRUE(employer.send(near.id, QStringLiteral("Januar.pdf"), payslip(QStringLiteral("Januar"))));
    syncFully(*model);
    waitUntil([&] { return model->documents().size() == 1; });

    await(section.load());
    const QString code = InboxKeys(key).checkCode();
    EXPECT_TRUE(visibleTexts(section, "employerEmpty").isEmpty());
    EXPECT_EQ(visibleTexts(section, "employerRowCode"),
        (QStringList {QStringLiteral("Prüfcode %1 · localhost").arg(code), QStringLiteral("Prüfcode %1 · 127.0.0.1").arg(code)}));

    // Cancelled: nothing changes and no server hears of it.
    EXPECT_EQ(EmployerSection::confirmTitle(near), QStringLiteral("Verbindung zu Muster GmbH beenden?"));
    await(section.leave(near));
    EXPECT_EQ(dialogs.asked, QStringList {QStringLiteral("Verbindung zu Muster GmbH beenden?")});
    EXPECT_EQ(dialogs.texts.last(),
        QStringLiteral("Neue Abrechnungen kommen dann nicht mehr automatisch. Was schon in Kestrovalen liegt, bleibt."));
    EXPECT_EQ(dialogs.labels.last(), QStringLiteral("Beenden (destructive)"));
    EXPECT_EQ(section.companies().size(), 2u);
    ASSERT_TRUE(employer.send(near.id, QStringLiteral("Februar.pdf"), payslip(QStringLiteral("Februar"))));

    // Confirmed: the employer's server drops the link, the row goes, the
    // filed payslip stays.
    dialogs.answers.push_back(true);
    await(section.leave(near));
    EXPECT_EQ(section.companies().size(), 1u);
    EXPECT_EQ(section.companies().front().company, QStringLiteral("Beispiel AG"));
    EXPECT_FALSE(employer.send(near.id, QStringLiteral("März.pdf"), payslip(QStringLiteral("Maerz"))));
    syncFully(*model);
    EXPECT_EQ(model->documents().size(), 1);

    // With the employer's server gone the connection still ends here.
    server.stop();
    dialogs.answers.push_back(true);
    await(section.leave(far));
    EXPECT_TRUE(section.companies().empty());
    EXPECT_TRUE(Employers::links(*model->vault()).empty());
    EXPECT_FALSE(Employers::token(far).has_value());
    EXPECT_EQ(visibleTexts(section, "employerEmpty").size(), 1);
}
