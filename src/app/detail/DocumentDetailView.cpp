/*
 * Shows one stored document as a page: a toolbar on top, the file on the left and the inspector on
 * the right, or a placeholder once the model has no document with this id. The inspector hands
 * changed documents to setEdit, which keeps them in m_edit until the save button passes a copy to
 * the model. While m_edit is empty, the stored document is shown. The model's documentsChanged
 * leads to refresh, which renews the working copy's file fields, fills the inspector and starts
 * the first file load. Saving, rereading and loading finish later, so their continuations look at
 * the state as it is by then.
 */
#include "app/detail/DocumentDetailView.h"

#include "app/detail/DocumentInspector.h"
#include "app/detail/Editors.h"
#include "app/detail/FilePane.h"
#include "app/library/DocumentCard.h"
#include "app/look/Accessibility.h"
#include "app/look/AsyncButton.h"
#include "app/look/ElidedLabel.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "kit/crypto/WipedBytes.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// The inspector column's ground: a little lighter than the window.
class InspectorColumn final : public QScrollArea {
public:
    explicit InspectorColumn(QWidget* parent)
        : QScrollArea(parent)
    {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        // Tab goes to the fields inside, which the column scrolls into view.
        setFocusPolicy(Qt::NoFocus);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The bar is there even when everything fits, so the fields keep their width when another
        // kind of document makes the content longer.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setMinimumWidth(320);
        setMaximumWidth(440);
        QPalette palette = this->palette();
        QColor ground = palette.color(QPalette::Window).lighter(103);
        palette.setColor(QPalette::Window, ground);
        setPalette(palette);
        setAutoFillBackground(true);
        // The viewport lies over the scroll area, so it has to fill itself with the same ground
        // for the colour to show.
        viewport()->setAutoFillBackground(true);
        viewport()->setPalette(palette);
    }
    // The width matches the share the splitter gives the inspector at the start, between the least
    // 320 and the greatest 440.
    QSize sizeHint() const override { return QSize(360, QScrollArea::sizeHint().height()); }
};

QPushButton* toolButton(const QString& symbol, const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(Icons::icon(symbol), text, parent);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QWidget* gonePlaceholder(QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("documentGone"));
    auto* column = new QVBoxLayout(box);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(10);
    auto* icon = new QLabel(box);
    icon->setPixmap(Icons::icon(QStringLiteral("trash"), Theme::secondaryText()).pixmap(QSize(44, 44), box->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel(QStringLiteral("Dokument gelöscht"), box);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addWidget(title);
    return box;
}

} // namespace

// Callers pass the stored document, not the working copy: choosing another kind in the inspector
// does not show or hide the reread button until that choice is saved.
bool DocumentDetailView::canReread(const Document& stored)
{
    return stored.kind == DocumentKind::payslip || stored.form().has_value();
}

// The class declares m_pages before m_gone and m_content, and members are initialised in that
// order; both take m_pages as their parent, so moving the declarations would hand them a pointer
// that is not set yet.
DocumentDetailView::DocumentDetailView(AppModel* model, const QUuid& id, OpenDocument open, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_id(id)
    , m_open(std::move(open))
    , m_pages(new QStackedWidget(this))
    , m_gone(gonePlaceholder(m_pages))
    , m_content(new QWidget(m_pages))
{
    // Named after its document: a screen reader says which one opened.
    Accessibility::setRole(this, QAccessible::Grouping);
    setObjectName(QStringLiteral("documentDetail"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_pages);
    m_pages->addWidget(m_gone);
    m_pages->addWidget(m_content);

    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Toolbar: the stored title, then the document's actions.
    auto* bar = new QWidget(m_content);
    m_bar = bar;
    bar->setObjectName(QStringLiteral("detailToolbar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 10, 16, 10);
    row->setSpacing(8);
    m_title = new ElidedLabel(QString(), bar);
    m_title->setObjectName(QStringLiteral("navigationTitle"));
    QFont titleFont = m_title->font();
    titleFont.setWeight(QFont::DemiBold);
    titleFont.setPointSizeF(titleFont.pointSizeF() + 1);
    m_title->setFont(titleFont);
    row->addWidget(m_title, 1);

    m_discard = new QPushButton(QStringLiteral("Verwerfen"), bar);
    m_discard->setObjectName(QStringLiteral("discard"));
    m_save = new AsyncButton(QStringLiteral("Sichern"), {}, bar);
    m_save->setObjectName(QStringLiteral("save"));
    PrimaryButtonStyle::apply(m_save);
    m_reread = toolButton(QStringLiteral("text.viewfinder"), QStringLiteral("Erneut auslesen"), bar);
    m_reread->setObjectName(QStringLiteral("reread"));
    m_reread->setToolTip(QStringLiteral("Die Abrechnung mit der aktuellen Erkennung neu lesen. Deine eigenen Korrekturen "
                                        "bleiben, gespeichert wird erst mit „Sichern“."));
    m_export = new AsyncButton(QStringLiteral("Exportieren"), {}, bar);
    m_export->setObjectName(QStringLiteral("export"));
    m_export->setIcon(Icons::icon(QStringLiteral("square.and.arrow.down")));
    m_export->setToolTip(QStringLiteral("Entschlüsselte Kopie sichern"));
    m_share = toolButton(QStringLiteral("link"), QStringLiteral("Per Link teilen"), bar);
    m_share->setObjectName(QStringLiteral("share"));
    m_share->setToolTip(QStringLiteral("Verschlüsselt per Link teilen, mit Ablaufdatum"));
    m_delete = toolButton(QStringLiteral("trash"), QStringLiteral("Löschen"), bar);
    m_delete->setIcon(Icons::icon(QStringLiteral("trash"), Theme::rose()));
    m_delete->setObjectName(QStringLiteral("delete"));
    for (QPushButton* button : {m_discard, static_cast<QPushButton*>(m_save), m_reread,
                                static_cast<QPushButton*>(m_export), m_share, m_delete}) {
        // setLabel empties the visible text in the compact bar, so the full label and the help
        // text are kept as properties. fitToolbar measures with this label, and setLabel puts it
        // back when there is room again.
        button->setProperty("label", button->text());
        button->setProperty("help", button->toolTip());
        button->setAccessibleName(button->text());
        // A button with a symbol is never held wider than the symbol: its
        // label gives way before the bar overflows.
        if (!button->icon().isNull()) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.icon = button->icon();
            option.iconSize = button->iconSize();
            button->setMinimumWidth(
                button->style()->sizeFromContents(QStyle::CT_PushButton, &option, option.iconSize, button).width());
        }
        row->addWidget(button);
    }
    column->addWidget(bar);

    auto* splitter = new QSplitter(Qt::Horizontal, m_content);
    splitter->setObjectName(QStringLiteral("detailSplitter"));
    splitter->setChildrenCollapsible(false);
    m_file = new FilePane(readerLimits(model->services().imports), splitter);
    auto* scroll = new InspectorColumn(splitter);
    // Made without a parent, as setWidget below hands it to the scroll area, which then owns it
    // and the inspector inside.
    auto* holder = new QWidget;
    auto* inset = new QVBoxLayout(holder);
    inset->setContentsMargins(22, 22, 22, 22);
    // This closes a circle: setEdit stores the changed document and gives it back through
    // setDocument. The inspector builds its next change on what it was last given, so without the
    // way back a new tag after a title change would bring the old title again.
    m_inspector = new DocumentInspector(model, m_open, [this](Document document) { setEdit(std::move(document)); }, holder);
    inset->addWidget(m_inspector);
    scroll->setWidget(holder);
    splitter->addWidget(m_file);
    splitter->addWidget(scroll);
    // Extra width goes to the file pane, while the inspector keeps its own until the user drags
    // the handle.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    // A hairline, so the file pane and the inspector keep their least widths
    // beside the sidebar at the window's smallest size.
    splitter->setHandleWidth(1);
    // The splitter scales these numbers to the room it has, so they set a starting proportion and
    // not fixed widths.
    splitter->setSizes({880, 360});
    column->addWidget(splitter, 1);

    connect(m_discard, &QPushButton::clicked, this, &DocumentDetailView::discard);
    m_save->setAction([this]() -> QFuture<void> {
        // The copy as it is now; later typing stays in the working copy.
        const std::optional<Document> copy = m_edit;
        if (!copy)
            return QtFuture::makeReadyFuture();
        return continueLater(m_model->update(*copy), this, [this, copy](bool stored) {
            // Only a stored copy is dropped; after a failure the edits stay
            // and the model's alert tells why.
            // Typing since the copy was taken keeps the edit; the vault's own
            // fields that a refresh gave it meanwhile do not.
            std::optional<Document> taken = copy;
            // Here the fields go from the working copy onto the saved one, the other way round
            // than in refresh, and m_edit itself is left alone.
            if (m_edit)
                takeStoredFile(*taken, *m_edit);
            // Saving the title "A" while the user types on to "AB" leaves m_edit different from
            // the copy, so the edit stays and the toolbar is refreshed. Without further typing
            // both are equal and the edit is dropped. An edit discarded meanwhile is empty, which
            // also counts as different.
            if (stored && m_edit == taken)
                setEdit(std::nullopt);
            else if (stored)
                refreshToolbar();
        });
    });
    // The save's own continuation runs while the button still counts as
    // running; only its end may hide it.
    connect(m_save, &AsyncButton::runningChanged, this, &DocumentDetailView::refreshToolbar);
    auto* shortcut = new QShortcut(QKeySequence::Save, this);
    // The shortcut works while the focus is in this view or one of its children, so it does not
    // save from elsewhere in the window.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &DocumentDetailView::save);
    connect(m_reread, &QPushButton::clicked, this, &DocumentDetailView::reread);
    m_export->setAction([this]() -> QFuture<void> {
        // The export takes the stored document, so unsaved edits are not part of what the model is
        // given. If the document is gone, a finished future ends the action at once.
        const std::optional<Document> document = stored();
        return document ? m_model->exportDocument(*document) : QtFuture::makeReadyFuture();
    });
    connect(m_share, &QPushButton::clicked, this, [this] { m_model->setShareSelection(QSet<QUuid> {m_id}); });
    connect(m_delete, &QPushButton::clicked, this, &DocumentDetailView::confirmAndDelete);

    connect(model, &AppModel::documentsChanged, this, &DocumentDetailView::refresh);
    // The signal tells of later changes, so the first fill is done by hand. It comes last because
    // it uses the pages, toolbar, file pane and inspector built above.
    refresh();
}

// The file's fields are the vault's: a working copy taken before the file
// was replaced (by a compaction, or by a pull) shows and compares with the
// file as it is now. The time of the last change is set on saving anyway.
void DocumentDetailView::takeStoredFile(Document& edit, const Document& stored)
{
    edit.modifiedAt = stored.modifiedAt;
    edit.fileKey = stored.fileKey;
    edit.fileSize = stored.fileSize;
    edit.contentHash = stored.contentHash;
}

// Looks the document up anew on each call instead of keeping a copy, so callers get the model's
// present state, and nothing once the document is deleted. Each caller has to handle the empty
// case.
std::optional<Document> DocumentDetailView::stored() const
{
    return m_model->document(m_id);
}

void DocumentDetailView::refresh()
{
    const std::optional<Document> document = stored();
    if (!document) {
        m_pages->setCurrentWidget(m_gone);
        // Should the document come back under the same id, the cleared flag lets refresh load its
        // file again.
        m_loadStarted = false;
        m_file->showLoading();
        return;
    }
    m_pages->setCurrentWidget(m_content);
    m_title->setText(document->title);
    setWindowTitle(document->title);
    setAccessibleName(document->title);
    if (m_edit)
        takeStoredFile(*m_edit, *document);
    m_inspector->setDocument(m_edit.value_or(*document));
    refreshToolbar();
    // refresh runs on every documentsChanged; the flag keeps it from fetching and decrypting the
    // file each time.
    if (!m_loadStarted)
        loadFile();
}

// Replaces the working copy, or drops it when given none, and shows the result. The inspector,
// saving, discarding and rereading all come through here, so m_edit, the fields and the toolbar
// stay in step.
void DocumentDetailView::setEdit(std::optional<Document> edit)
{
    m_edit = std::move(edit);
    const std::optional<Document> document = stored();
    if (!document)
        return;
    // A reread may have started from a document whose file was replaced since, so its answer gets
    // the present file fields before it is shown.
    if (m_edit)
        takeStoredFile(*m_edit, *document);
    m_inspector->setDocument(m_edit.value_or(*document));
    refreshToolbar();
}

void DocumentDetailView::refreshToolbar()
{
    const std::optional<Document> document = stored();
    if (!document)
        return;
    // Being set is not enough for a change: typing a letter into the title and deleting it again
    // leaves m_edit filled but equal to the stored document, and both buttons hide.
    const bool changed = m_edit && *m_edit != *document;
    m_discard->setVisible(changed);
    m_save->setVisible(changed || m_save->isRunning());
    m_reread->setVisible(canReread(*document));
    m_reread->setEnabled(!m_rereading);
    setLabel(m_reread, m_rereading ? QStringLiteral("Wird gelesen …") : QStringLiteral("Erneut auslesen"));
    // Comes last, as the width needed depends on which buttons show and on the label just set.
    fitToolbar();
}

void DocumentDetailView::setLabel(QPushButton* button, const QString& label)
{
    button->setProperty("label", label);
    button->setAccessibleName(label);
    // A button without a symbol, such as "Verwerfen", keeps its text in the compact bar, as it
    // would be blank otherwise.
    const bool symbolOnly = m_compactBar && !button->icon().isNull();
    button->setText(symbolOnly ? QString() : label);
    const QString help = button->property("help").toString();
    button->setToolTip(!symbolOnly || help.isEmpty() ? help : label + QLatin1Char('\n') + help);
}

// Adds up what the bar would need with full labels, whichever mode it is in now. Measuring the
// buttons as they stand would make the compact bar look roomy and switch it back and forth.
void DocumentDetailView::fitToolbar()
{
    if (!m_bar)
        return;
    const auto* row = static_cast<QHBoxLayout*>(m_bar->layout());
    const QMargins margins = row->contentsMargins();
    // The title keeps some room before the labels give way.
    int need = margins.left() + margins.right() + 160;
    for (QPushButton* button : m_bar->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
        // isHidden reports a button hidden on purpose. isVisible would be false for all of them
        // before the window shows, and nothing would be counted.
        if (button->isHidden())
            continue;
        const QString label = button->property("label").toString();
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = label;
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        QSize contents(button->fontMetrics().horizontalAdvance(label), button->fontMetrics().height());
        if (!option.icon.isNull())
            contents.rwidth() += option.iconSize.width() + 4;
        need += button->style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, button).width()
            + row->spacing();
    }
    const bool compact = m_bar->width() < need;
    if (compact == m_compactBar)
        return;
    // Set before the loop, because setLabel reads it to choose between symbol and text.
    m_compactBar = compact;
    for (QPushButton* button : m_bar->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        setLabel(button, button->property("label").toString());
}

void DocumentDetailView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitToolbar();
}

void DocumentDetailView::focusTitle()
{
    QWidget* title = m_inspector->titleField();
    // A title that is not on screen yet cannot take the focus usefully, so the wish is remembered
    // and showEvent tries again. If the title is still hidden then, as on the placeholder page,
    // the flag stays set for the next time.
    m_focusTitleOnShow = !title->isVisible();
    if (!m_focusTitleOnShow)
        title->setFocus(Qt::OtherFocusReason);
}

void DocumentDetailView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_focusTitleOnShow)
        focusTitle();
}

void DocumentDetailView::loadFile()
{
    const std::optional<Document> document = stored();
    if (!document)
        return;
    m_loadStarted = true;
    m_file->showLoading();
    continueLater(m_model->file(*document), this, [this](QFuture<QByteArray> loaded) {
        // result() throws the error a failed load ended with, so it has to be called inside the
        // try for the file pane to show the message.
        try {
            QByteArray pdf = loaded.result();
            m_file->showFile(pdf);
            // The view keeps a copy it wipes; the decrypted bytes the
            // answer brought are wiped now, not left to be freed as they are.
            secureWipe(pdf);
        } catch (...) {
            m_file->showError(AppModel::userMessage(std::current_exception()));
        }
    });
}

// Goes through the button, so the shortcut runs the same action with the same running state. With
// no changes the button is hidden and nothing happens.
void DocumentDetailView::save()
{
    if (m_save->isVisible() && m_save->isEnabled())
        m_save->click();
}

void DocumentDetailView::discard()
{
    setEdit(std::nullopt);
}

void DocumentDetailView::reread()
{
    const std::optional<Document> document = stored();
    if (!document || m_rereading)
        return;
    m_rereading = true;
    refreshToolbar();
    // Unsaved edits are part of what is read again. The answer becomes the working copy and is not
    // stored until the user saves.
    const Document base = m_edit.value_or(*document);
    continueLater(m_model->reread(base), this, [this](std::optional<Document> result) {
        // Cleared before the calls below, since the toolbar takes the reread button's label and
        // enabled state from it. An empty answer leaves the working copy as it was.
        m_rereading = false;
        if (result)
            setEdit(std::move(result));
        else
            refreshToolbar();
    });
}

void DocumentDetailView::confirmAndDelete()
{
    const std::optional<Document> document = stored();
    if (!document || !DocumentCard::confirmDelete(m_model, *document))
        return;
    // The continuation is tied to the model and not to this view, so the view may be destroyed
    // before it runs. The pointer is null then and no signal is sent.
    QPointer<DocumentDetailView> self(this);
    continueLater(m_model->deleteDocument(*document), m_model, [self] {
        if (self)
            Q_EMIT self->dismissRequested();
    });
}

} // namespace kestrovalen
