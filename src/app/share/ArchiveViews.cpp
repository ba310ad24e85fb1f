/*
 * Shows two things on top of a host window, each driven by an optional value in the model: an
 * overlay with the progress of a long task and a dialog that asks for an archive's key.
 * ArchiveViews listens for changes of both values and creates, updates or removes the matching
 * widget. In the dialog, each edit goes through judge, which parses the key and compares its
 * account with the archive's; only a match enables the import. Accepting closes the dialog, which
 * clears the model's value, and then starts the import in the model, whose progress comes back as
 * the overlay.
 */
#include "app/share/ArchiveViews.h"

#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/SheetHeight.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/RecoveryKeyError.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace kestrovalen {

namespace {

// The frosted card in the middle of the overlay.
class OverlayCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The pen is centred on the path, so half of its width lies outside. The inset of half a
        // pixel keeps the border of width 1 within the widget, where it is not clipped.
        const QPainterPath shape = Theme::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20);
        QColor surface = palette().color(QPalette::Base);
        surface.setAlphaF(0.92f);
        painter.fillPath(shape, surface);
        QColor border(20, 22, 48);
        border.setAlphaF(0.08f);
        painter.strokePath(shape, QPen(border, 1));
    }
};

// The key field's box: a border whose colour tells the verdict.
class KeyBox : public QWidget {
public:
    using QWidget::QWidget;
    // Changing this value repaints nothing by itself; whoever sets it has to call update, as
    // judgeInput does.
    QColor border = QColor(20, 22, 48, 26);

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The border is 1.5 wide and reaches 0.75 beyond the path, so an inset of 1 is enough.
        const QPainterPath shape = Theme::continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12);
        painter.fillPath(shape, palette().color(QPalette::Base));
        painter.strokePath(shape, QPen(border, 1.5));
    }
};

} // namespace

// MARK: ArchiveProgressOverlay

ArchiveProgressOverlay::ArchiveProgressOverlay(const AppModel::ArchiveProgress& progress, QWidget* parent)
    : QWidget(parent)
    , m_progress(progress)
{
    setObjectName(QStringLiteral("archiveProgressOverlay"));
    // Mouse events that the overlay leaves unhandled would otherwise travel up to the parent
    // widget.
    setAttribute(Qt::WA_NoMousePropagation);
    auto* outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignCenter);
    auto* card = new OverlayCard(this);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignHCenter);
    m_symbol = new QLabel(card);
    m_symbol->setPixmap(Icons::pixmap(
        QStringLiteral("archivebox.fill"), 44, Theme::accent(QRectF(0, 0, 44, 44)), devicePixelRatioF()));
    auto* pulse = new QGraphicsOpacityEffect(m_symbol);
    m_symbol->setGraphicsEffect(pulse);
    m_pulse = new QVariantAnimation(this);
    m_pulse->setStartValue(1.0);
    // The opacity goes from 1.0 to 0.45 at 800 ms and back to 1.0 at 1600 ms. Start and end are
    // equal, so the endless loop has no visible jump.
    m_pulse->setKeyValueAt(0.5, 0.45);
    m_pulse->setEndValue(1.0);
    m_pulse->setDuration(1600);
    m_pulse->setLoopCount(-1);
    // The effect is also the context of the connection: when the label and its effect go, the
    // animation stops reaching it.
    connect(m_pulse, &QVariantAnimation::valueChanged, pulse, [pulse](const QVariant& value) { pulse->setOpacity(value.toReal()); });
    m_pulse->start();
    m_title = FormSection::plainLabel({}, card);
    m_title->setObjectName(QStringLiteral("archiveProgressTitle"));
    FormSection::setPointDelta(m_title, 0.5, true);
    m_bar = new QProgressBar(card);
    m_bar->setObjectName(QStringLiteral("archiveProgressBar"));
    m_bar->setFixedSize(260, 6);
    m_bar->setTextVisible(false);
    QPalette barPalette = m_bar->palette();
    barPalette.setColor(QPalette::Highlight, Theme::violet());
    m_bar->setPalette(barPalette);
    m_count = FormSection::secondaryLabel({}, card, -0.5);
    m_count->setObjectName(QStringLiteral("archiveProgressCount"));
    column->addWidget(m_symbol, 0, Qt::AlignHCenter);
    column->addWidget(m_title, 0, Qt::AlignHCenter);
    column->addWidget(m_bar, 0, Qt::AlignHCenter);
    column->addWidget(m_count, 0, Qt::AlignHCenter);
    outer->addWidget(card, 0, Qt::AlignCenter);
    // The labels were created empty; this fills in title, bar and count the same way as later
    // updates.
    setProgress(progress);
}

QString ArchiveProgressOverlay::countLine(const AppModel::ArchiveProgress& progress)
{
    // The plural is the dative that follows "von", unlike the "Dokumente" in the sheet's header
    // line.
    return QString::number(progress.done) + QStringLiteral(" von ")
        + Formatters::counted(progress.total, QStringLiteral("Dokument"), QStringLiteral("Dokumenten"));
}

// For 9 of 23 the bar gets the range 0 to 23 and the value 9. The line below shows the numbers as
// reported, while the bar works with limited ones.
void ArchiveProgressOverlay::setProgress(const AppModel::ArchiveProgress& progress)
{
    m_progress = progress;
    m_title->setText(progress.title);
    // A range from 0 to 0 would turn the bar into a busy indicator. With a total of 0 it runs from
    // 0 to 1 instead and stays empty.
    const qint64 total = std::max<qint64>(progress.total, 1);
    m_bar->setRange(0, int(std::min<qint64>(total, std::numeric_limits<int>::max())));
    // The range is set first, because the value is limited to the new maximum: 25 reported of 23
    // gives a full bar, a negative count an empty one.
    m_bar->setValue(int(std::clamp<qint64>(progress.done, 0, m_bar->maximum())));
    m_count->setText(countLine(progress));
}

void ArchiveProgressOverlay::paintEvent(QPaintEvent*)
{
    // The veil is translucent, so the window's contents stay faintly visible around the card.
    QPainter painter(this);
    QColor veil = palette().color(QPalette::Window);
    veil.setAlphaF(0.72f);
    painter.fillRect(rect(), veil);
}

void ArchiveProgressOverlay::mousePressEvent(QMouseEvent* event)
{
    // The window waits for the task: nothing beneath takes a click.
    event->accept();
}

// MARK: ForeignArchiveSheet

ForeignArchiveSheet::ForeignArchiveSheet(AppModel* model, const AppModel::ForeignArchive& archive, QWidget* parent)
    : QDialog(parent)
    , m_model(model)
    , m_archive(archive)
{
    setObjectName(QStringLiteral("foreignArchiveSheet"));
    setWindowTitle(QStringLiteral("Archiv aus einem anderen Konto"));
    setFixedWidth(520);
    keepContentHeight(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(18);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(Icons::pixmap(
        QStringLiteral("archivebox.fill"), 34, Theme::accent(QRectF(0, 0, 34, 34)), devicePixelRatioF()));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    auto* title = FormSection::plainLabel(QStringLiteral("Archiv aus einem anderen Konto"), this);
    FormSection::setPointDelta(title, 5, true);
    auto* line = FormSection::secondaryLabel(headerLine(archive), this, 0);
    line->setObjectName(QStringLiteral("archiveHeaderLine"));
    titles->addWidget(title);
    titles->addWidget(line);
    header->addWidget(symbol);
    header->addLayout(titles, 1);
    column->addLayout(header);

    auto* explanation = FormSection::plainLabel(
        QStringLiteral("Gib den Notfallschlüssel des Kontos ein, aus dem das Archiv stammt. Die Dokumente werden "
                       "danach mit deinem aktuellen Konto verschlüsselt."),
        this);
    explanation->setWordWrap(true);
    column->addWidget(explanation);

    auto* box = new KeyBox(this);
    m_keyBox = box;
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(12, 12, 12, 12);
    m_key = new QPlainTextEdit(box);
    m_key->setObjectName(QStringLiteral("archiveKey"));
    m_key->setPlaceholderText(QStringLiteral("XXXX-XXXX-XXXX-…"));
    m_key->setAccessibleName(QStringLiteral("Notfallschlüssel"));
    m_key->setFrameShape(QFrame::NoFrame);
    // A text edit would otherwise insert a tab character, and the keyboard could not leave the
    // field for the buttons.
    m_key->setTabChangesFocus(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(12);
    mono.setWeight(QFont::Medium);
    m_key->setFont(mono);
    const int lineHeight = QFontMetrics(mono).lineSpacing();
    m_key->document()->setDocumentMargin(2);
    // Room for three lines, as a long key wraps: with a line spacing of 16 the field is 60 high,
    // and the document margin takes 4 of the extra 12.
    m_key->setFixedHeight(lineHeight * 3 + 12);
    m_key->installEventFilter(this);
    boxLayout->addWidget(m_key);
    column->addWidget(box);

    auto* verdict = new QHBoxLayout;
    verdict->setSpacing(6);
    m_verdictSymbol = new QLabel(this);
    // The space gives the line its height before there is a verdict; judgeInput puts it back
    // whenever the verdict goes.
    m_verdict = FormSection::plainLabel(QStringLiteral(" "), this);
    m_verdict->setObjectName(QStringLiteral("archiveVerdict"));
    m_verdict->setWordWrap(true);
    FormSection::setPointDelta(m_verdict, -0.5);
    verdict->addWidget(m_verdictSymbol);
    verdict->addWidget(m_verdict, 1);
    column->addLayout(verdict);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel->setObjectName(QStringLiteral("archiveCancel"));
    // In a dialog a focused push button takes over Return by default. This keeps "Importieren" as
    // the default button.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    m_import = new QPushButton(QStringLiteral("Importieren"), this);
    m_import->setObjectName(QStringLiteral("archiveImport"));
    m_import->setDefault(true);
    PrimaryButtonStyle::apply(m_import);
    connect(m_import, &QPushButton::clicked, this, &ForeignArchiveSheet::startImport);
    buttons->addWidget(cancel);
    buttons->addWidget(m_import);
    column->addLayout(buttons);

    connect(m_key, &QPlainTextEdit::textChanged, this, &ForeignArchiveSheet::judgeInput);
    // The field is still empty, so this sets the neutral border and disables the import.
    judgeInput();
}

QString ForeignArchiveSheet::headerLine(const AppModel::ForeignArchive& archive)
{
    return Formatters::counted(archive.header.documentCount, QStringLiteral("Dokument"), QStringLiteral("Dokumente"))
        + QStringLiteral(" · erstellt am ") + Formatters::longDateTime(archive.header.createdAt);
}

// Works on its arguments alone and has three outcomes: not judged yet, an unreadable key with the
// parser's message, or a parsed key that does or does not match. Callers may use the key without a
// further test once matches is true.
ForeignArchiveSheet::Verdict ForeignArchiveSheet::judge(const QString& typed, const QUuid& accountID)
{
    Verdict verdict;
    const QString trimmed = typed.trimmed();
    qsizetype letters = 0;
    for (const QChar c : trimmed) {
        // Hyphens, spaces and line breaks do not count: "ABCD-EFGH" has 8 characters towards the
        // limit, not 9. A key of 56 in groups of four is therefore judged at its last character,
        // not at one of its separators.
        if (c.isLetterOrNumber())
            ++letters;
    }
    // Below a whole key's length the user is still typing.
    if (letters < 56)
        return verdict;
    // From here on a key that does not parse is reported as an error and no longer as unfinished.
    verdict.judged = true;
    try {
        verdict.key = RecoveryKey::fromDisplayed(trimmed);
    } catch (const RecoveryKeyError& error) {
        verdict.error = error.message();
        return verdict;
    }
    // A well-formed key may still belong to someone else's account. The account ID is derived from
    // the key and compared with the one in the archive's header, so the archive itself need not be
    // decrypted for this.
    verdict.matches = AccountKeys(*verdict.key).accountID() == accountID;
    return verdict;
}

// Turns the verdict into border, text, symbol and the state of the import button. All of them are
// set on every edit, so nothing remains of the previous verdict when a character is deleted.
void ForeignArchiveSheet::judgeInput()
{
    const Verdict verdict = judge(m_key->toPlainText(), m_archive.header.accountID);
    auto* box = static_cast<KeyBox*>(m_keyBox);
    QString text = QStringLiteral(" ");
    QColor color = palette().color(QPalette::WindowText);
    QString symbol;
    if (!verdict.judged) {
        box->border = QColor(20, 22, 48, 26);
    } else if (verdict.matches) {
        box->border = Theme::teal();
        color = Theme::teal();
        text = QStringLiteral("Passt zum Archiv");
        symbol = QStringLiteral("checkmark.circle.fill");
    } else {
        box->border = Theme::rose();
        color = Theme::rose();
        // A key that was parsed but does not match belongs to another account; without a key the
        // parser's message says what is wrong.
        text = verdict.key ? QStringLiteral("Dieser Schlüssel gehört zu einem anderen Konto.") : verdict.error;
        symbol = QStringLiteral("xmark.circle.fill");
    }
    m_verdict->setText(text);
    FormSection::setColor(m_verdict, color);
    m_verdictSymbol->setPixmap(symbol.isEmpty() ? QPixmap() : Icons::icon(symbol, color).pixmap(14, 14));
    m_verdictSymbol->setVisible(!symbol.isEmpty());
    m_import->setEnabled(verdict.matches);
    box->update();
}

void ForeignArchiveSheet::startImport()
{
    // Judged again rather than remembered, because Return in the key field comes here even while
    // the button is disabled.
    const Verdict verdict = judge(m_key->toPlainText(), m_archive.header.accountID);
    if (!verdict.matches)
        return;
    const qint64 total = m_archive.header.documentCount;
    // Everything the import needs is copied before accept. Accepting emits finished, upon which
    // ArchiveViews clears the model's archive, and the sheet is deleted on closing.
    AppModel* model = m_model;
    const QString path = m_archive.path;
    const RecoveryKey key = *verdict.key;
    accept();
    // The import outlives the sheet; the model shows its progress and outcome.
    (void)model->importArchive(path, key, total);
}

bool ForeignArchiveSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_key && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // A key has no line breaks: Return is the sheet's default action.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // The key press is consumed even if the key does not match and nothing starts, so no
            // line break gets into the field.
            startImport();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// MARK: ArchiveViews

ArchiveViews::ArchiveViews(AppModel* model, QWidget* host)
    : QObject(host)
    , m_model(model)
    , m_host(host)
{
    host->installEventFilter(this);
    connect(model, &AppModel::archiveProgressChanged, this, &ArchiveViews::showProgress);
    connect(model, &AppModel::foreignArchiveChanged, this, &ArchiveViews::showForeignArchive);
    // The model may have had a task or an archive before this object existed, and no signal will
    // follow for those.
    showProgress();
    showForeignArchive();
}

bool ArchiveViews::eventFilter(QObject* watched, QEvent* event)
{
    // The overlay is in no layout of the host, so it has to be given each new size by hand.
    if (watched == m_host && event->type() == QEvent::Resize && m_overlay)
        m_overlay->setGeometry(m_host->rect());
    return QObject::eventFilter(watched, event);
}

// One overlay serves a whole task: it is created at the first report, updated by the following
// ones and removed when the value is cleared.
void ArchiveViews::showProgress()
{
    const std::optional<AppModel::ArchiveProgress>& progress = m_model->archiveProgress();
    if (!progress) {
        if (m_overlay)
            m_overlay->deleteLater();
        // The pointer is emptied at once, not when the deferred deletion happens. A task that
        // starts in between gets a new overlay instead of one about to vanish.
        m_overlay = nullptr;
        return;
    }
    if (!m_overlay) {
        m_overlay = new ArchiveProgressOverlay(*progress, m_host);
        m_overlay->setGeometry(m_host->rect());
        // A child added to a window that is already visible stays hidden until it is shown.
        m_overlay->show();
    }
    m_overlay->setProgress(*progress);
    m_overlay->raise();
}

// Brings the sheet in line with the model: no archive closes it, the same id keeps it together
// with what was typed, and a different id replaces it.
void ArchiveViews::showForeignArchive()
{
    const std::optional<AppModel::ForeignArchive>& archive = m_model->foreignArchive();
    if (!archive) {
        if (m_sheet)
            m_sheet->close();
        return;
    }
    // Each opening carries a new id and gets a fresh sheet with an empty field.
    if (m_sheet && m_sheetArchive == archive->id)
        return;
    if (m_sheet) {
        // The old sheet is cut off before it closes, so its finished signal does not reach the
        // handler below while the model already holds the new archive.
        m_sheet->disconnect(this);
        m_sheet->close();
    }
    auto* sheet = new ForeignArchiveSheet(m_model, *archive, m_host->window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    const QUuid id = archive->id;
    connect(sheet, &QDialog::finished, this, [this, id] {
        const std::optional<AppModel::ForeignArchive>& current = m_model->foreignArchive();
        // Only the archive this sheet was opened for is cleared. If the model holds B by the time
        // the sheet for A finishes, B stays. After an accepted import this also removes the
        // archive, which therefore does not ask again.
        if (current && current->id == id)
            m_model->setForeignArchive(std::nullopt);
    });
    m_sheet = sheet;
    m_sheetArchive = id;
    // open returns at once and does not wait for an answer; the result arrives through finished.
    sheet->open();
}

} // namespace kestrovalen
