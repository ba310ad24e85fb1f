/*
 * Names the standard form a text belongs to by searching its normalised label for fixed words. The
 * tests run in order and the first hit wins, so moving one changes the answer for texts that fit
 * several forms.
 */
#include "kit/extraction/FormReader.h"

#include "kit/core/FixedRegex.h"
#include "kit/core/TextFolding.h"
#include "kit/model/Classifier.h"

namespace kestrovalen::FormReader {

std::optional<DocumentForm> detect(QStringView text)
{
    static const FixedRegex taxCertificateTitle(u"lohnsteuerbescheinigung");
    static const FixedRegex taxCertificateBody(u"bruttoarbeitslohn|einbehaltene lohnsteuer");
    static const FixedRegex pensionTitle(u"renteninformation|rentenauskunft");
    static const FixedRegex pensionBody(u"rentenversicherung");
    // Open at the end, so inflected forms such as "arbeitsvertrages" match too.
    static const FixedRegex contractTitle(uR"(\b(arbeitsvertrag|anstellungsvertrag|dienstvertrag))");
    static const FixedRegex contractParty(u"arbeitnehmer|arbeitgeber|mitarbeiter|angestellte");
    static const FixedRegex identityPaper(
        uR"(\b(personalausweis|reisepass|passport|identity card|fu(?:e)?hrerschein|aufenthaltstitel|residence permit)\b)");
    static const FixedRegex insurancePolicy(u"versicherungsschein|versicherungspolice|versicherungsnehmer");

    const QString label = normalizedLabel(text);
    // A title word alone is not enough: a letter that merely mentions the certificate, with none
    // of the body wording, falls through to the later tests.
    if (taxCertificateTitle.search(label) && taxCertificateBody.search(label))
        return DocumentForm::taxCertificate;
    if (pensionTitle.search(label) && pensionBody.search(label))
        return DocumentForm::pensionStatement;
    // The classifier gets the text as it came, not the label. Returning here keeps payslips from
    // the looser tests below, some of which need only one word.
    if (Classifier::kind(text) == DocumentKind::payslip)
        return std::nullopt;
    if (contractTitle.search(label) && contractParty.search(label))
        return DocumentForm::employmentContract;
    if (identityPaper.search(label))
        return DocumentForm::identity;
    if (insurancePolicy.search(label))
        return DocumentForm::insurance;
    return std::nullopt;
}

} // namespace kestrovalen::FormReader
