/*
 * Checks the texts and decisions behind the document detail view without building a widget:
 * badges, correction notes, contract, tax and pension cards, amount and form entry, inspector
 * labels and tags. The tests call static functions with documents and fields made by the small
 * helpers below, mostly as tables of input and expected text. Amounts are whole cents throughout,
 * and the expected strings use German number formats with non-breaking spaces. The tests share no
 * state.
 */
#include "app/detail/Badges.h"
#include "WidgetTestSupport.h"
#include "app/detail/Cards.h"
#include "app/detail/DocumentDetailView.h"
#include "app/detail/DocumentInspector.h"
#include "app/detail/Editors.h"
#include "app/look/Theme.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// The source defaults to extracted, so a test can see when a write turns an amount into the user's
// own.
Field money(qint64 cents, FieldSource source = FieldSource::extracted)
{
    return Field {FieldValue::money(cents), source, std::nullopt};
}

Field text(const QString& value)
{
    return Field {FieldValue::text(value), FieldSource::extracted, std::nullopt};
}

// The month the payslip is for and the moment it was added are separate, because correction notes
// group by the first and order by the second. Pass std::nullopt for a payslip without a month.
// Each call makes a new id, while copies of the result keep it.
Document payslip(const QString& title, const QDateTime& created, std::optional<QDateTime> month = berlin(2025, 3, 1))
{
    Document d;
    d.id = QUuid::createUuid();
    d.kind = DocumentKind::payslip;
    d.title = title;
    d.date = month;
    d.issuer = QStringLiteral("Muster GmbH");
    d.createdAt = created;
    d.modifiedAt = created;
    return d;
}

} // namespace

TEST(ConsistencyBadgeVerdict, NeedsGrossNetAndADeduction)
{
    struct Case {
        QMap<QString, Field> fields;
        std::optional<QString> text;
    };
    // Builds the field map from key and cents, so each row below shows only the amounts that
    // matter.
    const auto f = [](std::initializer_list<std::pair<const char*, qint64>> amounts) {
        QMap<QString, Field> fields;
        for (const auto& [key, cents] : amounts)
            fields.insert(QString::fromLatin1(key), money(cents));
        return fields;
    };
    // The verdict rests on gross minus deductions minus net, and is absent if one of the three is
    // missing. With 3000 gross and 1000 deducted, 2000 net is expected: 5 cents off still agrees,
    // while 1999,94 leaves 6 cents and is shown as a difference.
    const QList<Case> cases {
        {f({{"gross", 300000}, {"net", 200000}}), std::nullopt},
        {f({{"gross", 300000}, {"incomeTax", 50000}}), std::nullopt},
        {f({{"net", 200000}, {"incomeTax", 50000}}), std::nullopt},
        {f({{"gross", 300000}, {"incomeTax", 50000}, {"health", 50000}, {"net", 200000}}), QStringLiteral("Stimmt")},
        {f({{"gross", 300000}, {"incomeTax", 50000}, {"health", 50000}, {"net", 200005}}), QStringLiteral("Stimmt")},
        {f({{"gross", 300000}, {"incomeTax", 50000}, {"health", 50000}, {"net", 199994}}),
         QStringLiteral("Differenz 0,06\u00a0€")},
        // Net higher than the deductions allow: a negative difference.
        {f({{"gross", 300000}, {"incomeTax", 50000}, {"health", 50000}, {"net", 210000}}),
         QStringLiteral("Differenz -100,00\u00a0€")},
    };
    for (const Case& c : cases) {
        const std::optional<StatusLabel> verdict = ConsistencyBadge::verdict(c.fields);
        // Comparing optionals lets one line cover both a missing verdict and a wrong text.
        EXPECT_EQ(verdict ? std::optional<QString>(verdict->text) : std::nullopt, c.text);
    }
    const auto good = ConsistencyBadge::verdict(f({{"gross", 300000}, {"incomeTax", 100000}, {"net", 200000}}));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->color, Theme::teal());
    EXPECT_EQ(good->symbol, QStringLiteral("checkmark.seal.fill"));
    // 300000 - 100000 - 100000 leaves 100000 cents unexplained, far beyond the tolerance, so the
    // colour changes.
    const auto bad = ConsistencyBadge::verdict(f({{"gross", 300000}, {"incomeTax", 100000}, {"net", 100000}}));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->color, Theme::amber());
}

TEST(SignatureBadgeBanner, TextsPerStatus)
{
    Document d = payslip(QStringLiteral("Lohn"), berlin(2025, 3, 30));
    // Without a "signature" field there is no banner at all, which differs from the status
    // "missing" below.
    EXPECT_FALSE(SignatureBadge::banner(d));
    struct Case {
        QString status;
        std::optional<QString> issuer; // what the payslip prints
        std::optional<QString> signer; // the joined employer whose key checked it
        // Without a key the text keeps an empty place, hence "Schlüssel ." and "()" in the rows
        // below.
        bool withKey;
        QString title;
        QString explanation;
    };
    const QString muster = QStringLiteral("Muster GmbH");
    const QString bank = QStringLiteral("Bankhaus Beispiel AG");
    // The title names the signer, not the issuer printed on the payslip. The two are compared
    // without regard to case or extra spaces, so " muster  GMBH" adds no remark, while a truly
    // different or unknown signer adds the sentence that the signature does not confirm the
    // printed employer.
    const QList<Case> cases {
        {QStringLiteral("valid"), muster, muster, true, QStringLiteral("Signiert von Muster GmbH"),
         QStringLiteral("Die Abrechnung kommt unverändert von Muster GmbH. Schlüssel AB12CD.")},
        {QStringLiteral("valid"), QStringLiteral(" muster  GMBH"), muster, true, QStringLiteral("Signiert von Muster GmbH"),
         QStringLiteral("Die Abrechnung kommt unverändert von Muster GmbH. Schlüssel AB12CD.")},
        // Another company printed on the payslip is named, never vouched for.
        {QStringLiteral("valid"), bank, muster, true, QStringLiteral("Signiert von Muster GmbH"),
         QStringLiteral("Die Abrechnung kommt unverändert von Muster GmbH. Als Arbeitgeber steht darauf Bankhaus "
                        "Beispiel AG; das bestätigt die Signatur nicht. Schlüssel AB12CD.")},
        // Filed before the signer was recorded: nobody is named as signer.
        {QStringLiteral("valid"), muster, std::nullopt, true, QStringLiteral("Signiert von dem Arbeitgeber"),
         QStringLiteral("Die Abrechnung kommt unverändert von dem Arbeitgeber. Als Arbeitgeber steht darauf Muster "
                        "GmbH; das bestätigt die Signatur nicht. Schlüssel AB12CD.")},
        {QStringLiteral("valid"), std::nullopt, std::nullopt, false, QStringLiteral("Signiert von dem Arbeitgeber"),
         QStringLiteral("Die Abrechnung kommt unverändert von dem Arbeitgeber. Schlüssel .")},
        {QStringLiteral("changed"), muster, muster, false, QStringLiteral("Neuer Schlüssel"),
         QStringLiteral("Signiert, aber mit einem anderen Schlüssel als bisher (). Frag bei der Personalabteilung "
                        "nach, ob sie ihn gewechselt hat.")},
        {QStringLiteral("invalid"), bank, muster, true, QStringLiteral("Signatur ungültig"),
         QStringLiteral("Die Abrechnung wurde unterwegs verändert oder kommt nicht von Muster GmbH. Frag bei der "
                        "Personalabteilung nach.")},
        {QStringLiteral("missing"), muster, std::nullopt, true, QStringLiteral("Nicht signiert"),
         QStringLiteral("dem Arbeitgeber hat bisher signiert, diese Abrechnung aber nicht. Frag bei der "
                        "Personalabteilung nach.")},
    };
    for (const Case& c : cases) {
        Document signed_ = d;
        signed_.issuer = c.issuer;
        signed_.fields.insert(QStringLiteral("signature"), text(c.status));
        // The signer field is left out altogether when there is none, and the texts then fall back
        // to "dem Arbeitgeber".
        if (c.signer)
            signed_.fields.insert(QStringLiteral("signatureSigner"), text(*c.signer));
        if (c.withKey)
            signed_.fields.insert(QStringLiteral("signatureKey"), text(QStringLiteral("AB12CD")));
        const auto banner = SignatureBadge::banner(signed_);
        ASSERT_TRUE(banner) << c.status.toStdString();
        EXPECT_EQ(banner->title, c.title);
        EXPECT_EQ(banner->explanation, c.explanation);
    }
    // The status must match exactly, so a trailing space is an unknown status and gives no banner.
    // Neither does a field that holds money instead of text.
    Document odd = d;
    odd.fields.insert(QStringLiteral("signature"), text(QStringLiteral("valid ")));
    EXPECT_FALSE(SignatureBadge::banner(odd));
    odd.fields.insert(QStringLiteral("signature"), money(1));
    EXPECT_FALSE(SignatureBadge::banner(odd));
}

TEST(CorrectionNoteBlock, NewerOlderAndSeparate)
{
    // All three payslips are for March 2025, the helper's default month. Only the day they were
    // added differs, and that alone decides which one replaces which.
    Document a = payslip(QStringLiteral("A"), berlin(2025, 3, 28));
    Document b = payslip(QStringLiteral("B"), berlin(2025, 4, 2));
    Document c = payslip(QStringLiteral("C"), berlin(2025, 4, 9));
    const QList<Document> two {a, b};

    // The older payslip points forward to its replacement, b, and the newer one below points back
    // to a. The document itself is in the list passed in but is not linked.
    const auto older = CorrectionNote::block(a, two);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->label, QStringLiteral("Durch eine neuere Abrechnung ersetzt"));
    EXPECT_EQ(older->text, QStringLiteral("Für März 2025 gibt es eine neuere Abrechnung. In der Auswertung zählen "
                                          "deren Werte; Auszahlungen beider Abrechnungen werden addiert."));
    ASSERT_EQ(older->links.size(), 1);
    EXPECT_EQ(older->links.first().id, b.id);

    const auto newer = CorrectionNote::block(b, two);
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->label, QStringLiteral("Ersetzt eine frühere Abrechnung"));
    EXPECT_EQ(newer->links.first().id, a.id);

    // With several predecessors the label carries their number, and each gets a link.
    const auto newest = CorrectionNote::block(c, {a, b, c});
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->label, QStringLiteral("Ersetzt 2 frühere Abrechnungen"));
    EXPECT_EQ(newest->links.size(), 2);

    // Alone in its month: no note; marked separately: "Zählt zusätzlich".
    EXPECT_FALSE(CorrectionNote::block(a, {a}));
    // This payslip has no month and stands alone, so the mark by itself must be enough to bring up
    // the note.
    Document undated = CorrectionNote::counted(payslip(QStringLiteral("D"), berlin(2025, 5, 1), std::nullopt), true);
    const auto separate = CorrectionNote::block(undated, {undated});
    ASSERT_TRUE(separate);
    EXPECT_EQ(separate->label, QStringLiteral("Zählt zusätzlich"));
    EXPECT_EQ(separate->text, QStringLiteral("Diese Abrechnung zählt neben den anderen für diesen Monat, etwa eine "
                                             "eigene Abrechnung für eine Sonderzahlung."));
    EXPECT_TRUE(undated.countsSeparately());
    // Taking the mark back removes the "counting" field instead of storing a negative value.
    EXPECT_FALSE(CorrectionNote::counted(undated, false).fields.contains(QStringLiteral("counting")));
    // The day comes from the moment the payslip was added, since its month is stored as 1 March.
    EXPECT_EQ(OpenLink::text(a), QStringLiteral("A · hinzugefügt 28. März 2025"));
}

TEST(ContractCardTexts, ChangeAndComparison)
{
    struct Case {
        qint64 previous;
        qint64 current;
        QString text;
    };
    // The change is relative to the previous amount: (290400 - 300000) / 300000 is -3,2 %. A
    // previous amount of 0 must not divide by zero; the expected figure is what a divisor of 1
    // cent gives, 100 / 1 or 10.000 %.
    const QList<Case> cases {
        {300000, 315000, QStringLiteral("+5,0\u00A0%")},
        {300000, 300000, QStringLiteral("+0,0\u00A0%")},
        // A cut shows its own minus, never "+-".
        {300000, 290400, QStringLiteral("-3,2\u00A0%")},
        {0, 100, QStringLiteral("+10.000,0\u00A0%")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ContractCard::change(c.previous, c.current), c.text);

    // Until a latest payslip is known, only the agreed amount can be shown.
    SalaryCheck check;
    check.agreed = 350000;
    EXPECT_EQ(ContractCard::comparison(check).first,
              QStringLiteral("Vereinbart: 3.500,00\u00a0€ brutto im Monat. Sobald Abrechnungen dieses Arbeitgebers in "
                             "Kestrovalen sind, vergleicht Kestrovalen sie damit."));
    check.latestMonth = berlin(2025, 3, 1);
    // 100 cents below the agreed 350000 still fits the contract. The second value of the pair
    // stays false for that and turns true for a shortfall.
    check.latestGross = 349900;
    EXPECT_EQ(ContractCard::comparison(check),
              std::pair(QStringLiteral("Letzte Abrechnung (März 2025): 3.499,00\u00a0€ brutto, passt zum Vertrag "
                                       "(3.500,00\u00a0€)."),
                        false));
    // One cent more, 101 below, crosses the tolerance of one euro.
    check.latestGross = 349899;
    EXPECT_TRUE(ContractCard::comparison(check).second);
    EXPECT_TRUE(ContractCard::comparison(check).first.contains(QStringLiteral("weniger als vereinbart")));
}

TEST(ReconciliationCardTexts, VerdictComparisonAndFootnote)
{
    EXPECT_EQ(ReconciliationCard::monthName(3), QStringLiteral("März"));
    // A number outside 1 to 12 is shown as it is instead of failing.
    EXPECT_EQ(ReconciliationCard::monthName(13), QStringLiteral("13"));
    TaxReconciliation r;
    r.year = 2025;
    r.payslipCount = 0;
    // The row sets 100 cents against 0, exactly the tolerance of one euro, so the later verdicts
    // depend on the payslip count and on a single added cent.
    r.rows = {TaxReconciliation::Row {PayslipField::gross, QStringLiteral("Bruttoarbeitslohn"), 100, 0}};
    r.missingMonths = {1, 2};
    // Having no payslips takes precedence over the rows, which would otherwise agree here.
    EXPECT_EQ(ReconciliationCard::verdict(r).text, QStringLiteral("Keine Abrechnungen für 2025"));
    EXPECT_EQ(ReconciliationCard::comparison(r),
              QStringLiteral("Verglichen mit 0\u00A0Abrechnungen aus 2025. Korrekturen zählen einmal."));
    // Missing months are given as numbers and listed by name as a possible cause of a difference.
    EXPECT_EQ(ReconciliationCard::footnote(r)->first,
              QStringLiteral("Es fehlen Abrechnungen für Januar, Februar. Die Differenz kann daher kommen."));
    r.payslipCount = 1;
    r.missingMonths.clear();
    EXPECT_EQ(ReconciliationCard::comparison(r),
              QStringLiteral("Verglichen mit 1\u00A0Abrechnung aus 2025. Korrekturen zählen einmal."));
    // The rows are unchanged, so with one payslip present the 100 cents now count as agreement,
    // and with no month missing the footnote goes away.
    EXPECT_EQ(ReconciliationCard::verdict(r).text, QStringLiteral("Stimmt mit deinen Abrechnungen überein"));
    EXPECT_FALSE(ReconciliationCard::footnote(r));
    // 101 cents against 0 is past the tolerance. A footnote returns although no month is missing,
    // this time with its second value false.
    r.rows.first().certificate = 101;
    EXPECT_EQ(ReconciliationCard::verdict(r).text, QStringLiteral("Weicht von deinen Abrechnungen ab"));
    EXPECT_FALSE(ReconciliationCard::footnote(r)->second);
}

TEST(PensionCardRows, DatedStatementsOnlyEarliestFirst)
{
    // Kind and date alone do not make a pension statement; the "form" field does, as the document
    // with another form shows below.
    const auto statement = [](std::optional<QDateTime> date) {
        Document d;
        d.id = QUuid::createUuid();
        d.kind = DocumentKind::insurance;
        d.date = date;
        d.fields.insert(QStringLiteral("form"), text(QStringLiteral("renteninformation")));
        return d;
    };
    Document late = statement(berlin(2025, 7, 1));
    Document early = statement(berlin(2023, 7, 1));
    Document undated = statement(std::nullopt);
    Document other = statement(berlin(2024, 1, 1));
    other.fields.insert(QStringLiteral("form"), text(QStringLiteral("lohnsteuerbescheinigung")));
    // The input is out of order on purpose: the undated statement and the other form drop out, and
    // 2023 comes before 2025.
    const QList<Document> found = PensionCard::statements({late, undated, other, early});
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found.first().id, early.id);
    late.fields.insert(QStringLiteral("projected"), money(154321));
    EXPECT_EQ(PensionCard::amount(late, QStringLiteral("projected")), QStringLiteral("1.543,21\u00a0€"));
    // An amount the statement does not hold is shown as a dash, not as zero.
    EXPECT_EQ(PensionCard::amount(late, QStringLiteral("current")), QStringLiteral("–"));
}

TEST(MoneyRowEntry, ParseAndDisplay)
{
    struct Case {
        QString typed;
        std::optional<qint64> cents;
        QString shown;
    };
    // The comma separates cents and the point only groups thousands, so "12.50" is read as 1250
    // euros, not as 12,50. Outer whitespace, tabs included, is ignored, and text without a number
    // gives no amount, which is shown as an empty string.
    const QList<Case> cases {
        {QStringLiteral("7,50"), 750, QStringLiteral("7,50")},
        {QStringLiteral("12"), 1200, QStringLiteral("12,00")},
        {QStringLiteral("1.234,56"), 123456, QStringLiteral("1.234,56")},
        {QStringLiteral("12.50"), 125000, QStringLiteral("1.250,00")},
        {QStringLiteral("-12,50"), -1250, QStringLiteral("-12,50")},
        {QStringLiteral("\t 7,50  "), 750, QStringLiteral("7,50")},
        {QStringLiteral("abc"), std::nullopt, QString()},
        {QStringLiteral("   "), std::nullopt, QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MoneyRow::parseEntry(c.typed), c.cents) << c.typed.toStdString();
        // Feeding the parsed amount back shows what the row displays after an entry, such as "12"
        // becoming "12,00".
        EXPECT_EQ(MoneyRow::displayText(MoneyRow::parseEntry(c.typed)), c.shown);
    }
    // Every write makes the amount the user's, also an unchanged one.
    QMap<QString, Field> fields {{QStringLiteral("net"), money(100)}};
    fields = PayslipFieldsEditor::written(fields, PayslipField::net, 100);
    EXPECT_EQ(fields.value(QStringLiteral("net")).source, FieldSource::user);
    // Writing no amount removes the field, so the map never keeps an empty entry for it.
    EXPECT_FALSE(PayslipFieldsEditor::written(fields, PayslipField::net, std::nullopt).contains(QStringLiteral("net")));
    // A field that holds text where money is expected reads as no amount.
    fields.insert(QStringLiteral("gross"), text(QStringLiteral("viel")));
    EXPECT_EQ(PayslipFieldsEditor::read(fields, PayslipField::gross), std::nullopt);
}

TEST(FormValueFieldEntry, FormatParseAndDecide)
{
    using Type = FormField::ValueType;
    EXPECT_EQ(FormValueField::format(std::nullopt), QString());
    EXPECT_EQ(FormValueField::format(FieldValue::money(123456)), QStringLiteral("1.234,56\u00a0€"));
    // Whole numbers are shown without decimals, others with a comma.
    EXPECT_EQ(FormValueField::format(FieldValue::number(3)), QStringLiteral("3"));
    EXPECT_EQ(FormValueField::format(FieldValue::number(-3)), QStringLiteral("-3"));
    EXPECT_EQ(FormValueField::format(FieldValue::number(2.5)), QStringLiteral("2,5"));
    // Neither 1e300 nor infinity fits a 64-bit integer. Their wording is left open, but they must
    // still give some text.
    EXPECT_FALSE(FormValueField::format(FieldValue::number(1e300)).isEmpty());
    EXPECT_FALSE(FormValueField::format(FieldValue::number(std::numeric_limits<double>::infinity())).isEmpty());
    EXPECT_EQ(FormValueField::format(FieldValue::text(QStringLiteral("x"))), QStringLiteral("x"));

    struct Case {
        Type type;
        QString text;
        std::optional<FieldValue> current;
        // The outer optional says whether to write at all, the inner one what to write. An empty
        // outer value leaves the field alone, and an empty inner value clears it.
        std::optional<std::optional<FieldValue>> write;
    };
    const std::optional<FieldValue> none;
    // Nothing is written when the text cannot be read or equals the current value: "3" over 3
    // leaves the field alone. A number does not accept a thousands point, unlike money. Blank text
    // clears an existing value but does nothing when there is none. The explicit
    // std::optional<FieldValue>() is needed for clearing, because std::nullopt would mean no
    // write.
    const QList<Case> cases {
        {Type::number, QStringLiteral("2,5"), none, std::optional<FieldValue>(FieldValue::number(2.5))},
        {Type::number, QStringLiteral("3,0"), none, std::optional<FieldValue>(FieldValue::number(3))},
        {Type::number, QStringLiteral("1.234,5"), FieldValue::number(1), std::nullopt},
        {Type::number, QStringLiteral("3"), FieldValue::number(3), std::nullopt},
        {Type::money, QStringLiteral("abc"), FieldValue::money(5), std::nullopt},
        {Type::money, QStringLiteral("12,34"), none, std::optional<FieldValue>(FieldValue::money(1234))},
        {Type::text, QStringLiteral("  Muster  "), none, std::optional<FieldValue>(FieldValue::text(QStringLiteral("Muster")))},
        {Type::text, QStringLiteral(" "), FieldValue::text(QStringLiteral("x")), std::optional<FieldValue>()},
        {Type::text, QString(), none, std::nullopt},
        {Type::date, QStringLiteral("kein Datum"), none, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormValueField::decide(c.type, c.text, c.current), c.write) << c.text.toStdString();
    // Parsing and formatting must agree, or a date would change its look just by being edited.
    const auto date = FormValueField::parse(Type::date, QStringLiteral("05.03.2024"));
    ASSERT_TRUE(date);
    EXPECT_EQ(FormValueField::format(date), QStringLiteral("05.03.2024"));

    // Without this check an empty list would let the loop below pass without testing anything.
    EXPECT_FALSE(FormFieldsEditor::rows(DocumentForm::employmentContract).isEmpty());
    for (const FormField& field : FormFieldsEditor::rows(DocumentForm::employmentContract))
        EXPECT_NE(field.key, QStringLiteral("amendment"));
}

TEST(InspectorTexts, LabelsFileLineIssuerAndTags)
{
    EXPECT_EQ(DocumentInspector::dateLabel(DocumentKind::payslip), QStringLiteral("Monat"));
    EXPECT_EQ(DocumentInspector::dateLabel(DocumentKind::invoice), QStringLiteral("Datum"));
    EXPECT_EQ(DocumentInspector::issuerLabel(DocumentKind::payslip), QStringLiteral("Arbeitgeber"));
    EXPECT_EQ(DocumentInspector::issuerLabel(DocumentKind::contract), QStringLiteral("Absender"));
    Document d;
    d.pageCount = 1;
    // Sizes count in thousands, not in 1024s: 245123 bytes are 245 KB and 1500000 are 1,5 MB.
    d.fileSize = 245123;
    EXPECT_EQ(DocumentInspector::fileLine(d), QStringLiteral("1\u00A0Seite · 245 KB"));
    // Zero takes the plural, so only a count of exactly one gives "Seite".
    d.pageCount = 0;
    d.fileSize = 1500000;
    EXPECT_EQ(DocumentInspector::fileLine(d), QStringLiteral("0\u00A0Seiten · 1,5 MB"));
    // An empty issuer is stored as none, but spaces around a name are kept as typed.
    EXPECT_EQ(DocumentInspector::withIssuer(d, QString()).issuer, std::nullopt);
    EXPECT_EQ(DocumentInspector::withIssuer(d, QStringLiteral(" A ")).issuer, QStringLiteral(" A "));

    // The kind is looked at before the form: a payslip keeps its own block even with a "form"
    // field, the same fields on a contract give the form block, and without fields no block is
    // left.
    Document payslipWithForm = payslip(QStringLiteral("L"), berlin(2025, 1, 1));
    payslipWithForm.fields.insert(QStringLiteral("form"), text(QStringLiteral("arbeitsvertrag")));
    EXPECT_EQ(DocumentInspector::kindBlock(payslipWithForm), DocumentInspector::Block::payslip);
    payslipWithForm.kind = DocumentKind::contract;
    EXPECT_EQ(DocumentInspector::kindBlock(payslipWithForm), DocumentInspector::Block::form);
    payslipWithForm.fields.clear();
    EXPECT_EQ(DocumentInspector::kindBlock(payslipWithForm), DocumentInspector::Block::none);
    EXPECT_FALSE(DocumentDetailView::canReread(payslipWithForm));

    const QStringList tags {QStringLiteral("a")};
    // Tags are trimmed before the comparison, so " a" counts as the existing "a" and blank input
    // adds nothing.
    EXPECT_EQ(TagEditor::added(tags, QStringLiteral("  b ")), (QStringList {QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(TagEditor::added(tags, QStringLiteral(" a")), tags);
    EXPECT_EQ(TagEditor::added(tags, QStringLiteral("   ")), tags);
}
