/*
 * Builds the pairing screen and keeps it in step with its current PairingWait. The constructor
 * creates all widgets once; refresh() then decides from the attempt's request and error which of
 * them show, and watch() runs it on each changed(). Showing the view starts the attempt, and
 * restart() swaps in a fresh PairingWait with the same server, token, device name and callback.
 * The link becomes an image through libqrencode in qrCode(), which the tile scales up when
 * painting.
 */
#include "app/onboarding/PairingWaitView.h"

#include "app/look/Accessibility.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/SheetParts.h"
#include "app/look/Theme.h"
#include "app/onboarding/PairingWait.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

namespace kestrovalen {

using namespace SheetParts;

namespace {

// The code on its white tile, scaled without smoothing so every module
// stays a sharp square.
class QrTile : public QWidget {
public:
    explicit QrTile(QWidget* parent)
        : QWidget(parent)
    {
        // 200 pixels for the code and 14 on each side make a tile of 228 by 228.
        setFixedSize(200 + 2 * 14, 200 + 2 * 14);
        setObjectName(QStringLiteral("pairingQr"));
        Accessibility::setRole(this, QAccessible::Graphic);
        setAccessibleName(QStringLiteral("QR-Code zum Koppeln"));
    }
    void setText(const QString& text)
    {
        // refresh() passes the link on every change, so equal text skips the encoding. The text
        // starts empty, so the empty link before registration ends here too and the image stays
        // null.
        if (text == m_text)
            return;
        m_text = text;
        m_image = PairingWaitView::qrCode(text);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawPath(Theme::continuousRoundedRect(QRectF(rect()), 20));
        // Without an image the tile stays plain white.
        if (m_image.isNull())
            return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        // The image brings its own quiet zone of four modules, which lies inside these 200 pixels;
        // the 14 pixel margin comes on top.
        painter.drawImage(QRect(14, 14, 200, 200), m_image);
    }

private:
    QString m_text;
    QImage m_image;
};

} // namespace

QImage PairingWaitView::qrCode(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library choose the smallest symbol that holds the data. The result is
    // null when encoding fails, for instance on empty or too long input, and must be released with
    // QRcode_free.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
        QRcode_free);
    if (!code || code->width <= 0)
        return {};
    constexpr int quiet = 4;
    // The smallest symbol, 21 modules wide, gives an image of 29 by 29 with its first module at
    // pixel (4, 4).
    const int side = code->width + 2 * quiet;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        // Rows are fetched one by one because QImage pads them to four bytes: a row of 29 pixels
        // takes 32, so indexing the image as one block would skew it.
        uchar* line = image.scanLine(y + quiet);
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit tells black from white; the higher bits describe the module's
            // role in the symbol.
            if (code->data[y * code->width + x] & 1)
                line[x + quiet] = 0;
        }
    }
    return image;
}

// Server, token, device name and onKey are kept beside the first PairingWait because restart()
// needs them again. The scheduler is held by reference and must outlive the view.
PairingWaitView::PairingWaitView(const QUrl& server, const QString& userToken, const QString& deviceName,
    Scheduler& scheduler, std::function<void(const RecoveryKey&)> onKey, std::function<void()> onCancel,
    QWidget* parent)
    : QWidget(parent)
    , m_server(server)
    , m_userToken(userToken)
    , m_deviceName(deviceName)
    , m_scheduler(scheduler)
    , m_onKey(std::move(onKey))
    , m_wait(new PairingWait(server, userToken, deviceName, scheduler, this))
    , m_onCancel(std::move(onCancel))
{
    setObjectName(QStringLiteral("pairingWaitView"));
    setMinimumWidth(420);
    // Copied, not moved: restart() hands the same callback to the next attempt.
    m_wait->setOnKey(m_onKey);

    auto* column = new QVBoxLayout(this);
    // Room below for the shadow of "Neu starten".
    column->setContentsMargins(0, 0, 0, 14);
    column->setSpacing(18);
    column->setAlignment(Qt::AlignHCenter);

    auto* title = plainLabel(QStringLiteral("Gerät koppeln"), this);
    setFontScale(title, 3.0, QFont::Bold);
    title->setAlignment(Qt::AlignCenter);
    m_intro = plainLabel(QString(), this);
    m_intro->setObjectName(QStringLiteral("pairingIntro"));
    setFontScale(m_intro, 1.25);
    setSecondary(m_intro);
    m_intro->setWordWrap(true);
    m_intro->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    column->addWidget(m_intro);

    m_codeBlock = new QWidget(this);
    auto* block = new QVBoxLayout(m_codeBlock);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(18);
    auto* qr = new QrTile(m_codeBlock);
    m_qr = qr;
    block->addWidget(qr, 0, Qt::AlignHCenter);
    auto* caption = plainLabel(QStringLiteral("Prüfcode, muss auf beiden Geräten gleich sein"), m_codeBlock);
    setSecondary(caption);
    block->addWidget(caption, 0, Qt::AlignHCenter);
    m_checkCode = plainLabel(QString(), m_codeBlock);
    m_checkCode->setObjectName(QStringLiteral("pairingCheckCode"));
    QFont codeFont(QStringLiteral("monospace"));
    codeFont.setStyleHint(QFont::Monospace);
    codeFont.setBold(true);
    codeFont.setPointSizeF(22.5);
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    m_checkCode->setFont(codeFont);
    // Selectable text lets this label take the focus, the case watch() handles when the code
    // disappears.
    m_checkCode->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    block->addWidget(m_checkCode, 0, Qt::AlignHCenter);
    auto* waitingRow = new QHBoxLayout;
    waitingRow->setSpacing(8);
    waitingRow->addStretch(1);
    waitingRow->addWidget(spinner(m_codeBlock), 0, Qt::AlignVCenter);
    auto* waiting = plainLabel(QStringLiteral("Wartet auf Freigabe …"), m_codeBlock);
    setSecondary(waiting);
    waitingRow->addWidget(waiting, 0, Qt::AlignVCenter);
    waitingRow->addStretch(1);
    block->addLayout(waitingRow);
    column->addWidget(m_codeBlock);

    // Outside m_codeBlock, since it shows exactly while that block is still hidden for want of a
    // request.
    m_registering = spinner(this);
    column->addWidget(m_registering, 0, Qt::AlignHCenter);
    m_error = new StatusLine(QStringLiteral("xmark.circle.fill"), Theme::rose(), this);
    m_error->setObjectName(QStringLiteral("pairingError"));
    column->addWidget(m_error, 0, Qt::AlignHCenter);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    cancel->setObjectName(QStringLiteral("pairingCancel"));
    cancel->setFlat(true);
    cancel->setAutoDefault(false);
    // The attempt is stopped first, so no late answer can reach onKey once onCancel has run.
    connect(cancel, &QPushButton::clicked, this, [this] {
        m_wait->cancel();
        if (m_onCancel)
            m_onCancel();
    });
    buttons->addWidget(cancel);
    m_restart = new QPushButton(QStringLiteral("Neu starten"), this);
    m_restart->setObjectName(QStringLiteral("pairingRestart"));
    m_restart->setAutoDefault(false);
    PrimaryButtonStyle::apply(m_restart);
    connect(m_restart, &QPushButton::clicked, this, &PairingWaitView::restart);
    buttons->addWidget(m_restart);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // Comes last because refresh() touches all the widgets created above.
    watch(m_wait);
    refresh();
}

void PairingWaitView::watch(PairingWait* wait)
{
    connect(wait, &PairingWait::changed, this, [this] {
        // The failed attempt's code goes: the keyboard goes on to what can
        // still be done, rather than to nothing.
        const bool focused = focusWidget() && isAncestorOf(focusWidget()) && m_codeBlock->isAncestorOf(focusWidget());
        // Hiding the code block takes the focus away from it, so `focused` has to be worked out
        // before this call.
        refresh();
        // Focus resting on a widget outside the code block is left alone. The button is already
        // visible, as refresh() has just shown it for the error.
        if (m_wait->error() && (focused || !QApplication::focusWidget()))
            m_restart->setFocus(Qt::OtherFocusReason);
    });
}

void PairingWaitView::restart()
{
    // A new attempt: a new request under a new key, as the holder must see
    // a check code it has not approved or declined before.
    m_wait->cancel();
    // The old attempt is stopped by now and lives on only until the event loop deletes it; its
    // late results return early and emit nothing.
    m_wait->deleteLater();
    m_wait = new PairingWait(m_server, m_userToken, m_deviceName, m_scheduler, this);
    m_wait->setOnKey(m_onKey);
    watch(m_wait);
    // The new attempt has neither request nor error, so this clears the old code and message and
    // shows the spinner before the registration begins.
    refresh();
    m_wait->start();
}

void PairingWaitView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Runs on every show, not just the first; start() ignores the repeats.
    m_wait->start();
}

QString PairingWaitView::intro(bool codeShown)
{
    const QString open = QStringLiteral("Öffne Kestrovalen auf deinem anderen Gerät oder einem anderen Computer: Die "
                                        "Anfrage erscheint dort von selbst.");
    return codeShown ? open + QStringLiteral(" Oder scanne den Code mit der Kamera eines anderen Geräts.") : open;
}

// One of three states results: the spinner before registration, the code block once a request
// exists, or the message with "Neu starten" after an error. An error wins even though the request
// is still set.
void PairingWaitView::refresh()
{
    // Only a code still waiting for approval is shown, and only then is
    // the user asked to scan it; once the attempt failed, no request waits
    // anywhere, and the failure says what to do.
    const bool registered = m_wait->request().has_value();
    const bool codeShown = registered && !m_wait->error();
    m_intro->setText(intro(codeShown));
    m_intro->setVisible(!m_wait->error());
    m_codeBlock->setVisible(codeShown);
    m_restart->setVisible(m_wait->error().has_value());
    // m_qr is declared as a plain QWidget because QrTile is local to this file; the cast holds as
    // long as the constructor stores a QrTile there.
    static_cast<QrTile*>(m_qr)->setText(m_wait->link());
    m_checkCode->setText(m_wait->checkCode());
    m_registering->setVisible(!registered && !m_wait->error());
    m_error->display(m_wait->error());
}

} // namespace kestrovalen
