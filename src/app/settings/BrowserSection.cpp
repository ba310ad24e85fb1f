/*
 * Shows which browsers may read the account, and lets the user approve a new one or revoke an old
 * one. The list comes from the model: load() fetches the keys and showKeys() replaces every row.
 * Below it, the pasted link drives the form: linkChanged() runs on each edit and reveals the check
 * code and the approve button once the link parses. Approving and revoking both end in load(), so
 * the rows follow what the model answers and are not edited in place. Work that finishes later
 * holds a QPointer to the section, which may be gone by then. After preview() the section is
 * pinned and load() does nothing.
 */
#include "app/settings/BrowserSection.h"

#include "app/look/AsyncButton.h"
#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/look/SettingsTexts.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovalen {

BrowserSection::BrowserSection(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_list(new FormSection(QStringLiteral("Kestrovalen im Browser"), {}, this))
    , m_entry(new FormSection({},
          QStringLiteral("Ein freigegebener Browser kann deine Dokumente lesen, aber nichts ändern oder löschen, und "
                         "bekommt nie deinen Notfallschlüssel. Entsperrt wird er mit einem Passkey (Gesichtserkennung, "
                         "Fingerabdruck). Prüfe, dass der Browser denselben Code zeigt."),
          this))
{
    // The order below matters: m_link must exist before fonts are derived from it, and m_hint,
    // m_request and m_code before linkChanged() first runs.
    setObjectName(QStringLiteral("browserSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(m_list);
    column->addWidget(m_entry);

    auto* entry = new QWidget;
    auto* lines = new QVBoxLayout(entry);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(8);
    m_link = new QLineEdit(entry);
    m_link->setObjectName(QStringLiteral("browserLink"));
    m_link->setPlaceholderText(QStringLiteral("Link aus dem Browser (kestrovalen://webpair?…)"));
    m_link->setAccessibleName(QStringLiteral("Link aus dem Browser"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(m_link->font().pointSizeF() - 0.5);
    m_link->setFont(mono);
    m_hint = FormSection::plainLabel(
        QStringLiteral("Das ist kein Freigabe-Link. Er steht im Browser unter dem QR-Code."), entry);
    m_hint->setObjectName(QStringLiteral("browserHint"));
    m_hint->setWordWrap(true);
    FormSection::setColor(m_hint, Theme::rose());
    FormSection::setPointDelta(m_hint, -0.5);

    m_request = new QWidget(entry);
    auto* request = new QVBoxLayout(m_request);
    request->setContentsMargins(0, 0, 0, 0);
    request->setSpacing(8);
    auto* codeRow = new QHBoxLayout;
    codeRow->addWidget(FormSection::plainLabel(QStringLiteral("Prüfcode"), m_request));
    codeRow->addStretch(1);
    m_code = FormSection::plainLabel({}, m_request);
    m_code->setObjectName(QStringLiteral("checkCode"));
    QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // m_link already has its reduced font here, so the two steps add up: from a 10 pt default the
    // link is drawn at 9.5 pt and the code at 13.5 pt.
    codeFont.setPointSizeF(m_link->font().pointSizeF() + 4);
    codeFont.setWeight(QFont::Bold);
    m_code->setFont(codeFont);
    codeRow->addWidget(m_code);
    request->addLayout(codeRow);
    m_name = new QLineEdit(QStringLiteral("Browser"), m_request);
    m_name->setObjectName(QStringLiteral("browserName"));
    m_name->setPlaceholderText(QStringLiteral("Name, etwa „Arbeits-PC“"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    request->addWidget(m_name);
    // The link is parsed again at the click, so no request has to be stored and kept in step with
    // the field. It is the same text the shown check code was computed from, because linkChanged()
    // updates the code on each edit. A link that does not parse ends the step at once.
    m_approve = new AsyncButton(QStringLiteral("Browser freigeben"), [this]() -> QFuture<void> {
        const std::optional<WebVault::Request> parsed = WebVault::parse(m_link->text());
        if (!parsed)
            return QtFuture::makeReadyFuture();
        return approve(*parsed);
    }, m_request);
    m_approve->setObjectName(QStringLiteral("approveBrowser"));
    request->addWidget(m_approve, 0, Qt::AlignLeft);

    m_message = FormSection::secondaryLabel({}, entry, -0.5);
    m_message->setObjectName(QStringLiteral("browserMessage"));
    m_message->setWordWrap(true);
    m_message->hide();

    lines->addWidget(m_link);
    lines->addWidget(m_hint);
    lines->addWidget(m_request);
    lines->addWidget(m_message);
    m_entry->addRow(entry);

    // Clearing the field after an approval passes through this connection too, which is how the
    // request form disappears again.
    connect(m_link, &QLineEdit::textChanged, this, &BrowserSection::linkChanged);
    // No signal has fired yet, so this call sets the starting state: with an empty field both the
    // hint and the request form are hidden.
    linkChanged();
    // A hidden section skips the reload; showEvent() loads when it is next shown.
    connect(model, &AppModel::vaultChanged, this, [this] {
        if (isVisible())
            (void)load();
    });
}

QString BrowserSection::nameToSend(const QString& typed)
{
    // The first character that is neither a space nor a tab decides, and the text is then returned
    // untouched, outer blanks included: " PC " stays " PC ". An empty text or one of blanks falls
    // through to the default.
    for (const QChar c : typed) {
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t'))
            return typed;
    }
    return QStringLiteral("Browser");
}

QString BrowserSection::revokeTitle(const QString& name)
{
    return QStringLiteral("„") + name + QStringLiteral("“ widerrufen?");
}

void BrowserSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    (void)load();
}

void BrowserSection::preview(const QList<WebKeyInfo>& keys)
{
    // Nothing resets this flag, so being shown, a changed vault or a revocation no longer fetches
    // keys over the previewed ones.
    m_pinned = true;
    showKeys(keys);
}

QFuture<void> BrowserSection::load()
{
    // A pinned section reports completion without emitting loaded(); that signal comes from
    // showKeys().
    if (m_pinned)
        return QtFuture::makeReadyFuture();
    QPointer<BrowserSection> self(this);
    return continueLater(m_model->webKeys(), this, [self](const QList<WebKeyInfo>& keys) {
        if (self)
            self->showKeys(keys);
    });
}

void BrowserSection::showKeys(const QList<WebKeyInfo>& keys)
{
    // The keys are stored before the rows are built, so whoever handles loaded() finds keys() and
    // the rows in agreement. An empty list leaves m_list without rows and still emits the signal.
    m_keys = keys;
    m_list->clearRows();
    for (const WebKeyInfo& key : keys) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("browserKey"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        auto* icon = new QLabel(row);
        icon->setPixmap(Icons::pixmap(QStringLiteral("lock.shield"), 20, Theme::accent(QRectF(0, 0, 20, 20)),
            row->devicePixelRatioF()));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(FormSection::plainLabel(key.name, row));
        auto* status = FormSection::secondaryLabel(SettingsTexts::browserStatus(key), row, -0.5);
        status->setObjectName(QStringLiteral("browserStatus"));
        texts->addWidget(status);
        auto* revoke = new QPushButton(QStringLiteral("Widerrufen"), row);
        revoke->setObjectName(QStringLiteral("revokeBrowser"));
        // The handler captures its own copy of the key, since the loop's reference is not valid
        // after this call.
        connect(revoke, &QPushButton::clicked, this, [this, key] { confirmRevoke(key); });
        line->addWidget(icon);
        line->addLayout(texts, 1);
        line->addWidget(revoke);
        m_list->addRow(row);
    }
    Q_EMIT loaded();
}

void BrowserSection::linkChanged()
{
    const QString text = m_link->text();
    const std::optional<WebVault::Request> parsed = WebVault::parse(text);
    // Three states result: an empty field shows neither part, a text that does not parse shows the
    // hint, and a valid link shows the request form. Hint and form are never visible together.
    m_request->setVisible(parsed.has_value());
    m_hint->setVisible(!parsed && !text.isEmpty());
    // Without a valid link the label keeps its previous code, but it sits inside the hidden form;
    // the next valid link overwrites it before the user can compare.
    if (parsed)
        m_code->setText(WebVault::checkCode(*parsed));
}

QFuture<void> BrowserSection::approve(const WebVault::Request& request)
{
    QPointer<BrowserSection> self(this);
    const QFuture<bool> approving = m_model->approveBrowser(request, nameToSend(m_name->text()));
    // The continuation takes the future rather than its value so that it can handle a failure
    // itself. It returns a future in turn, and unwrap() flattens the two: the approve button's
    // step lasts until the list has been reloaded.
    return continueLater(approving, this, [self](QFuture<bool> approved) -> QFuture<void> {
        if (!self)
            return QtFuture::makeReadyFuture();
        // result() rethrows whatever made the approval fail. The catch turns it into text for the
        // user, and the returned future still ends normally.
        try {
            // Refused or cancelled authentication ends the step silently.
            if (!approved.result())
                return QtFuture::makeReadyFuture();
        } catch (...) {
            self->m_message->setText(AppModel::userMessage(std::current_exception()));
            self->m_message->show();
            return QtFuture::makeReadyFuture();
        }
        self->m_message->setText(QStringLiteral("Freigegeben. Leg im Browser jetzt den Passkey an."));
        self->m_message->show();
        // Emptying the field hides the form through linkChanged(), so the used link cannot be
        // approved by another click. The success text stays visible because m_message lies outside
        // that form.
        self->m_link->clear();
        return self->load();
    }).unwrap();
}

void BrowserSection::confirmRevoke(const WebKeyInfo& key)
{
    // One question at a time. The pointer is a QPointer and the box deletes itself on closing, so
    // the guard lifts without any reset.
    if (m_confirm)
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, revokeTitle(key.name),
        QStringLiteral("Der Browser verliert sofort den Zugriff; sein Passkey öffnet Kestrovalen nicht mehr."),
        QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("revokeBrowserConfirm"));
    // The title contains a name somebody typed; as plain text, characters such as < or & appear
    // literally and are not read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(revokeTitle(key.name));
    box->setInformativeText(
        QStringLiteral("Der Browser verliert sofort den Zugriff; sein Passkey öffnet Kestrovalen nicht mehr."));
    QAbstractButton* cancel = box->button(QMessageBox::Cancel);
    cancel->setText(QStringLiteral("Abbrechen"));
    QPushButton* revoke = box->addButton(QStringLiteral("Widerrufen"), QMessageBox::DestructiveRole);
    revoke->setObjectName(QStringLiteral("confirmRevokeBrowser"));
    // Return never takes a browser's access away.
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // open() returns at once and the click comes later, when the caller's key may no longer exist,
    // so the handler gets a copy of the id.
    const QString id = key.id;
    connect(revoke, &QPushButton::clicked, this, [this, id] {
        QPointer<BrowserSection> self(this);
        continueLater(m_model->revokeWebKey(id), this, [self] {
            if (self)
                (void)self->load();
        });
    });
    m_confirm = box;
    box->open();
}

} // namespace kestrovalen
