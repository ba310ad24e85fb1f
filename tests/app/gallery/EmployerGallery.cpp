/*
 * Builds the pictures of joining an employer, of a pairing request and of the two settings
 * sections that list them. Each builder makes its widget on the stage's model and then sets the
 * state to show with literal data, through present() or preview(), or passes the request to the
 * constructor. The helpers hold the data that the pages share, so a page spells out only what sets
 * it apart.
 */
#include "Gallery.h"

#include "app/employer/EmployerJoin.h"
#include "app/employer/JoinSheet.h"
#include "app/onboarding/PairingRequestSheet.h"
#include "app/settings/EmployerSection.h"
#include "app/settings/PairingSection.h"
#include "kit/core/Url.h"

using namespace kestrovalen;

namespace {

JoinSheet* joinSheet(gallery::Stage& stage, const QString& server)
{
    return new JoinSheet(stage.model.get(), {QUrl(server), QStringLiteral("inv_beispiel")});
}

CompanyInvitation invitation()
{
    return {QStringLiteral("Muster Logistik GmbH"), QStringLiteral("Erika Berger")};
}

// Only the key varies. Two requests from here share their id and device name, so a page that lists
// both has to change one of them.
PairingRequest request(const QString& publicKey)
{
    PairingRequest request;
    request.id = QStringLiteral("d9Jq2mV0xkQ7a1Lw");
    request.device = QStringLiteral("Laptop von Erika");
    request.publicKey = publicKey;
    return request;
}

} // namespace

GALLERY_PAGE("employer-join", QSize(460, 520), false)
{
    JoinSheet* sheet = joinSheet(stage, QStringLiteral("https://post.muster-logistik.de"));
    sheet->join()->present(invitation(), std::nullopt, false);
    return sheet;
}

GALLERY_PAGE("employer-join-joined", QSize(460, 230), false)
{
    JoinSheet* sheet = joinSheet(stage, QStringLiteral("https://post.muster-logistik.de"));
    sheet->join()->present(invitation(), std::nullopt, true);
    return sheet;
}

GALLERY_PAGE("employer-join-failed", QSize(460, 200), false)
{
    JoinSheet* sheet = joinSheet(stage, QStringLiteral("https://post.muster-logistik.de"));
    // No invitation, only the error: unlike employer-join-not-joined, which passes both, this
    // sheet has nobody to name as inviting.
    sheet->join()->present(std::nullopt, QStringLiteral("Der Server ist nicht erreichbar."), false);
    return sheet;
}

// "Annehmen" met a server that went away: who invites stays, to try again.
GALLERY_PAGE("employer-join-not-joined", QSize(460, 560), false)
{
    JoinSheet* sheet = joinSheet(stage, QStringLiteral("https://post.muster-logistik.de"));
    sheet->join()->present(invitation(), QStringLiteral("Der Server ist nicht erreichbar."), false);
    return sheet;
}

GALLERY_PAGE("pairing-request", QSize(440, 440), false)
{
    return new PairingRequestSheet(stage.model.get(), request(QStringLiteral("q6fJ0y8mC1vXz3N9bT2kLw7pRs5dHe4aGu0iYo1cVbM")));
}

GALLERY_PAGE("pairing-request-no-code", QSize(440, 440), false)
{
    // The '*' and the 'ü' occur in neither the standard nor the URL-safe Base64 alphabet.
    return new PairingRequestSheet(stage.model.get(), request(QStringLiteral("kein*schlüssel")));
}

GALLERY_PAGE("settings-pairing-section", QSize(620, 300), false)
{
    auto* section = new PairingSection(stage.model.get());
    PairingRequest broken = request(QStringLiteral("kein*schlüssel"));
    // The new id and device name keep this entry apart from the one with the good key, which has
    // the helper's values.
    broken.id = QStringLiteral("x");
    broken.device = QStringLiteral("Alter Rechner");
    section->preview({request(QStringLiteral("q6fJ0y8mC1vXz3N9bT2kLw7pRs5dHe4aGu0iYo1cVbM")), broken},
        QStringLiteral("Büro-PC"), std::nullopt);
    return section;
}

GALLERY_PAGE("settings-employer-section", QSize(620, 220), false)
{
    auto* section = new EmployerSection(stage.model.get());
    // The result of Url::parse is dereferenced unchecked, so both addresses must be ones it
    // accepts. The ids "a" and "b" keep the entries distinct.
    section->preview({{QStringLiteral("a"), QStringLiteral("Muster Logistik GmbH"),
                          *Url::parse(QStringLiteral("https://post.muster-logistik.de")), std::nullopt},
                         {QStringLiteral("b"), QStringLiteral("Beispiel AG"), *Url::parse(QStringLiteral("https://lohn.beispiel.de")),
                             std::nullopt}},
        QStringLiteral("K7Q-2MX"));
    return section;
}

GALLERY_PAGE("settings-employer-section-empty", QSize(620, 140), false)
{
    auto* section = new EmployerSection(stage.model.get());
    // Neither an employer nor a code, the counterpart of the filled section above.
    section->preview({}, std::nullopt);
    return section;
}
