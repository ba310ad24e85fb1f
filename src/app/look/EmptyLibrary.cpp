/*
 * Shows a symbol, a heading, a text and two buttons in a centred column where the library has
 * nothing to list. The static functions choose the symbol and the words from the search flag, and
 * refresh() puts them into the widgets, once at the end of the constructor and again whenever
 * setSearching() changes the flag. The buttons only call the model, which is kept as a plain
 * pointer and so must outlive this widget.
 */
#include "app/look/EmptyLibrary.h"

#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovalen {

QString EmptyLibrary::symbol(bool searching)
{
    return searching ? QStringLiteral("magnifyingglass") : QStringLiteral("tray");
}

QString EmptyLibrary::heading(bool searching)
{
    return searching ? QStringLiteral("Nichts gefunden") : QStringLiteral("Noch leer hier");
}

QString EmptyLibrary::text(bool searching)
{
    return searching ? QStringLiteral("Kestrovalen durchsucht Titel, Notizen und den erkannten Text.")
                     : QStringLiteral("Scanne dein erstes Dokument oder zieh ein PDF in dieses Fenster.");
}

EmptyLibrary::EmptyLibrary(AppModel* model, bool searching, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_searching(searching)
    , m_symbol(new QLabel(this))
    , m_heading(new QLabel(this))
    , m_text(new QLabel(this))
    , m_buttons(new QWidget(this))
{
    setObjectName(QStringLiteral("emptyLibrary"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 80, 0, 60);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    m_symbol->setAlignment(Qt::AlignCenter);
    QFont headingFont = font();
    // Relative to the widget's font: 10 pt gives a heading of 16 pt.
    headingFont.setPointSizeF(font().pointSizeF() * 1.6);
    headingFont.setWeight(QFont::DemiBold);
    m_heading->setFont(headingFont);
    m_heading->setObjectName(QStringLiteral("emptyHeading"));
    m_heading->setAlignment(Qt::AlignCenter);
    m_text->setObjectName(QStringLiteral("emptyText"));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    QPalette secondary = m_text->palette();
    secondary.setColor(QPalette::WindowText, Theme::secondaryText());
    m_text->setPalette(secondary);

    auto* row = new QHBoxLayout(m_buttons);
    // Room for the primary button's shadow, which the row would clip.
    row->setContentsMargins(14, 6, 14, 20);
    row->setSpacing(12);
    auto* scan = new QPushButton(Icons::icon(QStringLiteral("scanner"), Qt::white), QStringLiteral("Scannen"), m_buttons);
    scan->setObjectName(QStringLiteral("emptyScan"));
    PrimaryButtonStyle::apply(scan);
    auto* import = new QPushButton(QStringLiteral("Importieren …"), m_buttons);
    import->setObjectName(QStringLiteral("emptyImport"));
    // Both of one height, as polished: the primary style sets its own font.
    scan->ensurePolished();
    import->ensurePolished();
    // The taller hint wins: 30 and 34 make both buttons 34 high.
    const int height = std::max(scan->sizeHint().height(), import->sizeHint().height());
    scan->setFixedHeight(height);
    import->setFixedHeight(height);
    // Equal stretches on both sides keep the pair of buttons in the middle.
    row->addStretch(1);
    row->addWidget(scan);
    row->addWidget(import);
    row->addStretch(1);
    connect(scan, &QPushButton::clicked, this, [this] { m_model->setShowScanner(true); });
    connect(import, &QPushButton::clicked, this, [this] { m_model->openPanel(); });

    column->addWidget(m_symbol, 0, Qt::AlignHCenter);
    column->addWidget(m_heading, 0, Qt::AlignHCenter);
    // Across the page and centred in it: a wrapped label given only its
    // preferred size would be cut below its first line.
    column->addWidget(m_text);
    column->addWidget(m_buttons);
    // Takes the spare height, so the column stays at the top of a tall page.
    column->addStretch(1);
    // Comes last, since it writes to the labels and the button row made above.
    refresh();
}

void EmptyLibrary::setSearching(bool searching)
{
    if (searching == m_searching)
        return;
    // Set before refresh(), which reads the flag from the member.
    m_searching = searching;
    refresh();
}

void EmptyLibrary::refresh()
{
    const qreal ratio = devicePixelRatioF();
    // The gradient's rectangle matches the symbol's 52 logical units, so it spans the symbol once.
    // At a ratio of 2 the pixmap has 104 pixels a side but is still shown at 52.
    m_symbol->setPixmap(Icons::pixmap(symbol(m_searching), 52, Theme::accent(QRectF(0, 0, 52, 52)), ratio));
    m_heading->setText(heading(m_searching));
    m_text->setText(text(m_searching));
    // Hiding the container takes both buttons away at once, along with the room they had in the
    // column.
    m_buttons->setVisible(!m_searching);
}

} // namespace kestrovalen
