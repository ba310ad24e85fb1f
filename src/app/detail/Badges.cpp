/*
 * Turns a payslip's stored fields into two verdicts and shows them: whether its amounts add up,
 * and what was recorded about its signature. ConsistencyBadge::verdict() and
 * SignatureBadge::banner() decide from the data alone, while setStatus() and setDocument() put a
 * result on screen. An empty optional means there is nothing to say, and the widget hides. No
 * signature is checked here; the status is read from the document's fields.
 */
#include "app/detail/Badges.h"

#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "kit/extraction/Money.h"
#include "kit/model/PayslipSummary.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kestrovalen {

StatusLabelView::StatusLabelView(QWidget* parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_text(new QLabel(this))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(m_icon);
    row->addWidget(m_text);
    m_text->setTextFormat(Qt::PlainText);
    QFont font = m_text->font();
    font.setWeight(QFont::DemiBold);
    font.setPointSizeF(font.pointSizeF() - 1);
    m_text->setFont(font);
    // Hidden until setStatus() brings a status, in line with the empty m_status.
    hide();
}

void StatusLabelView::setStatus(const std::optional<StatusLabel>& status)
{
    // An equal status is skipped only if the widget's visibility fits it too, so one hidden from
    // elsewhere is shown again. isHidden() tells of an explicit hide, whereas isVisible() would
    // also be false while a parent is not on screen.
    if (status == m_status && (status.has_value() == !isHidden()))
        return;
    m_status = status;
    if (!status) {
        hide();
        return;
    }
    m_icon->setPixmap(Icons::icon(status->symbol, status->color).pixmap(QSize(14, 14), devicePixelRatioF()));
    m_text->setText(status->text);
    QPalette palette = m_text->palette();
    // The text is darker than the icon: a factor of 125 divides the colour's brightness by 1.25,
    // so 200 becomes 160.
    palette.setColor(QPalette::WindowText, status->color.darker(125));
    m_text->setPalette(palette);
    setToolTip(status->tooltip);
    show();
}

QString StatusLabelView::text() const
{
    // Read from m_status, because the label keeps its last text after the status is cleared.
    return m_status ? m_status->text : QString();
}

ConsistencyBadge::ConsistencyBadge(QWidget* parent)
    : StatusLabelView(parent)
{
    setObjectName(QStringLiteral("consistencyBadge"));
}

namespace {

// PayslipSummary::from() takes a whole document, so the loose fields are put into a temporary one.
// Its id is random and its date the present moment; neither says anything about the payslip.
std::optional<PayslipSummary> summaryOf(const QMap<QString, Field>& fields)
{
    Document probe;
    probe.id = QUuid::createUuid();
    probe.kind = DocumentKind::payslip;
    probe.date = QDateTime::currentDateTimeUtc();
    probe.fields = fields;
    return PayslipSummary::from(probe);
}

} // namespace

// What is left of the gross after taxes, social insurance and net: 4000 - 700 - 800 - 2450 = 50.
// It is negative when the net is higher than the deductions allow. A missing gross or net counts
// as 0, and 0 is also the result without a summary, so 0 alone does not prove that the amounts
// match; verdict() decides that.
qint64 ConsistencyBadge::difference(const QMap<QString, Field>& fields)
{
    const std::optional<PayslipSummary> summary = summaryOf(fields);
    if (!summary)
        return 0;
    return (*summary)[PayslipField::gross].value_or(0) - summary->taxes() - summary->social()
        - (*summary)[PayslipField::net].value_or(0);
}

std::optional<StatusLabel> ConsistencyBadge::verdict(const QMap<QString, Field>& fields)
{
    const std::optional<PayslipSummary> summary = summaryOf(fields);
    // Three outcomes: true, false, and empty when there is no summary or it cannot tell. The test
    // below asks whether there is an answer at all, the one after it what the answer is.
    const std::optional<bool> consistent = summary ? summary->isConsistent() : std::nullopt;
    if (!consistent)
        return std::nullopt;
    if (*consistent) {
        return StatusLabel {QStringLiteral("Stimmt"), QStringLiteral("checkmark.seal.fill"), Theme::teal(),
                            QStringLiteral("Brutto minus Steuern und Sozialversicherung ergibt genau das Netto.")};
    }
    return StatusLabel {QStringLiteral("Differenz ") + Money::format(difference(fields), true),
                        QStringLiteral("exclamationmark.triangle.fill"), Theme::amber(),
                        QStringLiteral("Brutto minus Abzüge ergibt nicht das Netto. Vielleicht fehlt ein Feld oder es "
                                       "gibt Sonderposten.")};
}

namespace {

// A missing key and a value that is not text both give an empty string, so callers need only one
// check.
QString textOf(const Document& document, const QString& key)
{
    const auto it = document.fields.constFind(key);
    return it == document.fields.cend() ? QString() : it->value.text().value_or(QString());
}

// Two spellings of one company: case and spacing aside.
bool sameCompany(const QString& a, const QString& b)
{
    // "Muster  GmbH" equals "muster gmbh", but "MusterGmbH" differs from both, since simplified()
    // shortens runs of spaces to one and does not remove the last.
    return a.simplified().compare(b.simplified(), Qt::CaseInsensitive) == 0;
}

} // namespace

SignatureBadge::SignatureBadge(QWidget* parent)
    : QWidget(parent)
    , m_icon(new QLabel(this))
    , m_title(new QLabel(this))
    , m_text(new QLabel(this))
{
    setObjectName(QStringLiteral("signatureBadge"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    m_title->setTextFormat(Qt::PlainText);
    // A long employer's name wraps rather than widening the inspector.
    m_title->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    QFont titleFont = m_title->font();
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    QPalette secondary = m_text->palette();
    secondary.setColor(QPalette::WindowText, Theme::secondaryText());
    m_text->setPalette(secondary);
    column->addWidget(m_title);
    column->addWidget(m_text);
    row->addLayout(column, 1);
    hide();
}

std::optional<SignatureBadge::Banner> SignatureBadge::banner(const Document& document)
{
    const auto it = document.fields.constFind(QStringLiteral("signature"));
    if (it == document.fields.cend())
        return std::nullopt;
    const std::optional<QString> status = it->value.text();
    if (!status)
        return std::nullopt;
    // Only the employer whose link pinned the key is vouched for; payslips
    // filed before that was recorded name nobody.
    const QString signer = textOf(document, QStringLiteral("signatureSigner")).trimmed();
    const QString company = signer.isEmpty() ? QStringLiteral("dem Arbeitgeber") : signer;
    const QString code = textOf(document, QStringLiteral("signatureKey"));
    if (*status == u"valid") {
        QString explanation = QStringLiteral("Die Abrechnung kommt unverändert von ") + company + QLatin1Char('.');
        const QString printed = document.issuer.value_or(QString()).trimmed();
        if (!printed.isEmpty() && !sameCompany(printed, signer)) {
            explanation += QStringLiteral(" Als Arbeitgeber steht darauf ") + printed
                + QStringLiteral("; das bestätigt die Signatur nicht.");
        }
        return Banner {QStringLiteral("checkmark.seal.fill"), Theme::teal(), QStringLiteral("Signiert von ") + company,
                       explanation + QStringLiteral(" Schlüssel ") + code + QStringLiteral(".")};
    }
    if (*status == u"changed") {
        return Banner {QStringLiteral("exclamationmark.triangle.fill"), Theme::amber(), QStringLiteral("Neuer Schlüssel"),
                       QStringLiteral("Signiert, aber mit einem anderen Schlüssel als bisher (") + code
                           + QStringLiteral("). Frag bei der Personalabteilung nach, ob sie ihn gewechselt hat.")};
    }
    if (*status == u"invalid") {
        return Banner {QStringLiteral("xmark.seal.fill"), Theme::rose(), QStringLiteral("Signatur ungültig"),
                       QStringLiteral("Die Abrechnung wurde unterwegs verändert oder kommt nicht von ") + company
                           + QStringLiteral(". Frag bei der Personalabteilung nach.")};
    }
    if (*status == u"missing") {
        return Banner {QStringLiteral("exclamationmark.triangle.fill"), Theme::amber(), QStringLiteral("Nicht signiert"),
                       company
                           + QStringLiteral(" hat bisher signiert, diese Abrechnung aber nicht. Frag bei der "
                                            "Personalabteilung nach.")};
    }
    // A status other than the four above gets no banner.
    return std::nullopt;
}

void SignatureBadge::setDocument(const Document& document)
{
    const std::optional<Banner> next = banner(document);
    // Moving between documents with equal banners leaves the widget as it is.
    if (next == m_banner)
        return;
    m_banner = next;
    if (!next) {
        hide();
        return;
    }
    m_icon->setPixmap(Icons::icon(next->symbol, next->color).pixmap(QSize(20, 20), devicePixelRatioF()));
    m_title->setText(next->title);
    m_text->setText(next->explanation);
    show();
    // The labels repaint themselves, but the tinted background comes from paintEvent() and depends
    // on m_banner, so a badge that is already visible has to be told to redraw.
    update();
}

void SignatureBadge::paintEvent(QPaintEvent*)
{
    if (!m_banner)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = m_banner->color;
    // A tenth of the banner's colour, so the background matches the icon and the text on it stays
    // readable.
    fill.setAlphaF(0.1f);
    painter.fillPath(Theme::continuousRoundedRect(QRectF(rect()), 12), fill);
}

} // namespace kestrovalen
