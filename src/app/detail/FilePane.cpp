/*
 * Switches one pane between three pages of a stacked widget: a busy indicator, a failure text and
 * the PDF view. Each show function records the state and raises the matching page, so m_state and
 * the visible page change together. The first two pages are built in the constructor; the PDF view
 * is created by the first showFile() and reused after that.
 */
#include "app/detail/FilePane.h"

#include "app/look/Icons.h"
#include "app/look/PDFKitView.h"
#include "app/look/Theme.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// A centred placeholder: symbol, title and an optional description.
QWidget* placeholder(const QString& symbol, const QString& title, QLabel** description, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(10);
    auto* icon = new QLabel(box);
    QColor faint = Theme::secondaryText();
    icon->setPixmap(Icons::icon(symbol, faint).pixmap(QSize(44, 44), box->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    auto* heading = new QLabel(title, box);
    heading->setObjectName(QStringLiteral("placeholderTitle"));
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addWidget(heading);
    // With a null `description` no text label is made; otherwise its pointer is handed back so
    // that the text can be set later. `box` owns the label either way.
    if (description) {
        auto* text = new QLabel(box);
        text->setObjectName(QStringLiteral("placeholderText"));
        // The text arrives at run time, so markup in it is shown as written and not interpreted.
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        text->setMinimumWidth(260);
        text->setMaximumWidth(360);
        QPalette palette = text->palette();
        palette.setColor(QPalette::WindowText, Theme::secondaryText());
        text->setPalette(palette);
        column->addWidget(text, 0, Qt::AlignHCenter);
        *description = text;
    }
    return box;
}

} // namespace

FilePane::FilePane(const ReaderLimits& limits, QWidget* parent)
    : QWidget(parent)
    , m_limits(limits)
    , m_stack(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("filePane"));
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);

    m_loading = new QWidget(m_stack);
    auto* column = new QVBoxLayout(m_loading);
    column->setAlignment(Qt::AlignCenter);
    auto* bar = new QProgressBar(m_loading);
    // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a share done.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(160);
    auto* label = new QLabel(QStringLiteral("Wird entschlüsselt …"), m_loading);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(bar, 0, Qt::AlignHCenter);
    column->addWidget(label);
    m_failed = placeholder(QStringLiteral("icloud.slash"), QStringLiteral("Datei nicht verfügbar"), &m_errorText, m_stack);
    // The first page added to a QStackedWidget becomes the current one, so this order matches the
    // initial State::loading.
    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_failed);
}

void FilePane::showLoading()
{
    m_state = State::loading;
    m_stack->setCurrentWidget(m_loading);
}

void FilePane::showFile(const QByteArray& pdf)
{
    m_state = State::shown;
    // The limits are set before the first setData() call, so the view does not get a file without
    // them.
    if (!m_viewer) {
        m_viewer = new PDFKitView(m_stack);
        m_viewer->setLimits(m_limits);
        m_stack->addWidget(m_viewer);
    }
    m_viewer->setData(pdf);
    m_stack->setCurrentWidget(m_viewer);
}

void FilePane::showError(const QString& message)
{
    m_state = State::failed;
    m_errorText->setText(message);
    m_stack->setCurrentWidget(m_failed);
}

QString FilePane::errorText() const
{
    // The label keeps its last message after a later showLoading() or showFile(), so the state
    // decides whether it still counts.
    return m_state == State::failed ? m_errorText->text() : QString();
}

void FilePane::paintEvent(QPaintEvent*)
{
    // The file lies on a dimmed ground, apart from the inspector.
    QPainter painter(this);
    // Alpha 46 of 255 lays about 18 percent black over the ground.
    painter.fillRect(rect(), QColor(0, 0, 0, 46));
}

} // namespace kestrovalen
