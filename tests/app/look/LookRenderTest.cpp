// Renders the shared look offscreen: the background, a card, the mark, the
// primary button in its states and the symbols. With KESTROVALEN_SHOTS set,
// the picture is written there as look.png for a person to inspect.
#include "app/look/AsyncButton.h"
#include "app/look/AuroraBackground.h"
#include "app/look/Card.h"
#include "app/look/ElidedLabel.h"
#include "app/look/Icons.h"
#include "app/look/KestrovalenMark.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// Does nothing unless the variable names a folder, so an ordinary test run leaves no pictures
// behind. The folder is created when it is missing.
void save(const QPixmap& picture, const QString& name)
{
    const QString folder = qEnvironmentVariable("KESTROVALEN_SHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    picture.save(QDir(folder).filePath(name));
}

// Makes a label whose size is relative to the font in force. It has no parent yet; the widget
// whose layout takes it in becomes its owner.
QLabel* text(const QString& content, qreal scale = 1.0, QFont::Weight weight = QFont::Normal)
{
    auto* label = new QLabel(content);
    // Without this, QLabel guesses the format and could read a text with tags as rich text.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    // Needs a font that is set in points, since one set in pixels reports a point size of -1.
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(weight);
    label->setFont(font);
    return label;
}

// Shows one named symbol in a square of the given size. The name becomes the tooltip, so a drawing
// can be told by hovering over it.
QLabel* symbol(const QString& name, const QColor& color, int size = 22)
{
    auto* label = new QLabel;
    label->setPixmap(Icons::icon(name, color).pixmap(size, size));
    label->setToolTip(name);
    return label;
}

} // namespace

TEST(LookRender, SharedLookDrawsAsDesigned)
{
    // The palette belongs to the whole application and Theme::apply changes it, so it is kept here
    // for the tests that follow.
    const QPalette saved = QApplication::palette();
    Theme::apply(*qApp);

    AuroraBackground background;
    // A still background keeps the glows from moving between runs, which the pixel checks below
    // rely on.
    background.setAnimated(false);
    // The size is fixed because the checks read pixels at set places. At a pixel ratio of 1, the
    // glow is sampled at x = 1100 / 2 - 140 = 410.
    background.resize(1100, 760);
    auto* column = new QVBoxLayout(&background);
    // The top margin of 40 keeps the header and the cards clear of the strip at y = 12, where the
    // glow is sampled.
    column->setContentsMargins(48, 40, 48, 40);
    column->setSpacing(18);

    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    header->addWidget(new KestrovalenMark(64));
    auto* titles = new QVBoxLayout;
    titles->addWidget(text(QStringLiteral("Kestrovalen"), 2.0, QFont::Bold));
    auto* subtitle = text(QStringLiteral("Deine Dokumente, Ende-zu-Ende verschlüsselt."), 1.15);
    subtitle->setStyleSheet(QStringLiteral("color: %1").arg(Theme::secondaryText().name()));
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch();
    // The small sizes stand on one line at the right, to be compared with the mark of 64.
    for (const int size : { 16, 24, 32 })
        header->addWidget(new KestrovalenMark(size), 0, Qt::AlignBottom);
    column->addLayout(header);

    auto* row = new QHBoxLayout;
    row->setSpacing(18);

    auto* unlock = new Card(20);
    unlock->contentLayout()->setSpacing(12);
    unlock->contentLayout()->addWidget(text(QStringLiteral("Kestrovalen ist gesperrt"), 1.3, QFont::DemiBold));
    unlock->contentLayout()->addWidget(text(QStringLiteral("Entsperre, um deine Dokumente zu sehen.")));
    auto* field = new QLineEdit;
    field->setPlaceholderText(QStringLiteral("Passwort"));
    field->setEchoMode(QLineEdit::Password);
    unlock->contentLayout()->addWidget(field);
    // Left unfinished until the picture has been taken, so that the busy button is caught while it
    // runs.
    QPromise<void> pending;
    // The card shows the primary look in three states: this button running, the next one at rest
    // and the third disabled. Its icon is set as well, so the picture shows what the spinner does
    // to a button that has one.
    auto* busy = new AsyncButton(QStringLiteral("Mit Fingerabdruck entsperren"), [&] {
        pending.start();
        return pending.future();
    });
    busy->setIcon(Icons::icon(QStringLiteral("touchid")));
    PrimaryButtonStyle::apply(busy);
    auto* primary = new QPushButton(Icons::icon(QStringLiteral("touchid")), QStringLiteral("Mit Fingerabdruck entsperren"));
    PrimaryButtonStyle::apply(primary);
    auto* disabled = new QPushButton(QStringLiteral("Weiter"));
    PrimaryButtonStyle::apply(disabled);
    disabled->setEnabled(false);
    unlock->contentLayout()->addWidget(primary, 0, Qt::AlignLeft);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(busy);
    buttons->addWidget(disabled);
    buttons->addStretch();
    unlock->contentLayout()->addLayout(buttons);
    auto* plain = new QHBoxLayout;
    plain->addWidget(new QPushButton(QStringLiteral("Abbrechen")));
    auto* sync = new QPushButton(Icons::icon(QStringLiteral("arrow.triangle.2.circlepath")), QStringLiteral("Jetzt synchronisieren"));
    plain->addWidget(sync);
    plain->addStretch();
    unlock->contentLayout()->addLayout(plain);
    unlock->contentLayout()->addStretch();
    // Shares the row 5 : 3 : 3 with the next two cards. Of the 1100, 96 go to the margins and 36
    // to the two gaps; the remaining 968 split into 440, 264 and 264 as far as the minimum widths
    // allow.
    row->addWidget(unlock, 5);

    auto* kinds = new Card(20);
    kinds->contentLayout()->setSpacing(10);
    auto* kindsTitle = new QHBoxLayout;
    auto* tray = new QLabel;
    // The accent is asked for over the same 40 by 40 square that the symbol fills, so the two line
    // up.
    tray->setPixmap(Icons::pixmap(QStringLiteral("tray"), 40, Theme::accent(QRectF(0, 0, 40, 40))));
    kindsTitle->addWidget(tray);
    kindsTitle->addWidget(text(QStringLiteral("Dokumentarten"), 1.3, QFont::DemiBold));
    kindsTitle->addStretch();
    kinds->contentLayout()->addLayout(kindsTitle);
    // Goes through allCases(), so a new kind turns up in the picture without a change here.
    for (const DocumentKind kind : DocumentKind::allCases()) {
        auto* line = new QHBoxLayout;
        auto* mark = new QLabel;
        mark->setPixmap(Icons::icon(kind, Theme::color(kind)).pixmap(20, 20));
        line->addWidget(mark);
        line->addWidget(text(kind.title()));
        line->addStretch();
        kinds->contentLayout()->addLayout(line);
    }
    row->addWidget(kinds, 3);

    auto* status = new Card(20);
    status->contentLayout()->setSpacing(10);
    status->contentLayout()->addWidget(text(QStringLiteral("Status"), 1.3, QFont::DemiBold));
    const std::pair<const char*, QColor> states[] = {
        { "checkmark.seal.fill", Theme::teal() },   { "exclamationmark.triangle.fill", Theme::amber() },
        { "xmark.circle.fill", Theme::rose() },     { "checkmark.icloud", Theme::teal() },
        { "wifi.slash", Theme::amber() },           { "sparkle", Theme::violet() },
    };
    // Caption i belongs to states[i]. The two arrays must keep the same order and length, and the
    // loop below counts to six on its own, so an added state needs a change in all three places.
    const char* const captions[] = { "Signatur gültig", "Frist in 3 Tagen", "Prüfung fehlgeschlagen",
                                     "Synchronisiert", "Offline", "Automatisch erkannt" };
    for (int i = 0; i < 6; ++i) {
        auto* line = new QHBoxLayout;
        line->addWidget(symbol(QString::fromLatin1(states[i].first), states[i].second, 20));
        // The captions hold umlauts and are decoded as UTF-8; the symbol names are plain ASCII,
        // for which Latin-1 is enough.
        line->addWidget(text(QString::fromUtf8(captions[i])));
        line->addStretch();
        status->contentLayout()->addLayout(line);
    }
    row->addWidget(status, 3);
    column->addLayout(row);

    auto* gallery = new Card(16);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(12);
    const QStringList names = Icons::names();
    // Fills the grid row by row: symbol 45 lands in row 45 / 21 = 2, column 45 % 21 = 3.
    const int perRow = 21;
    for (int i = 0; i < names.size(); ++i)
        grid->addWidget(symbol(names[i], QApplication::palette().color(QPalette::WindowText)), i / perRow, i % perRow,
                        Qt::AlignCenter);
    gallery->contentLayout()->addLayout(grid);
    column->addWidget(gallery);
    column->addStretch();

    background.show();
    // Starts the action, whose future stays open, so the button is still running when the picture
    // is taken.
    busy->click();
    ASSERT_TRUE(busy->isRunning());
    // Lets the layout and the first painting happen before the picture is grabbed.
    QApplication::processEvents();

    const QPixmap picture = background.grab();
    // The pixel reads below need a real picture.
    ASSERT_FALSE(picture.isNull());
    save(picture, QStringLiteral("look.png"));

    // The window colour shows where no glow reaches, the glows tint the rest.
    const QImage image = picture.toImage();
    const QColor window = QApplication::palette().color(QPalette::Window);
    // Two pixels in from the top right corner, away from the glows. The tolerance of 2 leaves room
    // for rounding in the blending.
    const QColor corner = image.pixelColor(image.width() - 2, 2);
    EXPECT_NEAR(corner.red(), window.red(), 2);
    // Violet is weakest in green, so its tint over the window colour shows as a drop in that
    // channel. More than 8 steps are asked for, to tell it from rounding.
    const QColor glow = image.pixelColor(image.width() / 2 - 140, 12); // above the cards
    EXPECT_LT(glow.green(), window.green() - 8) << "no violet glow";

    // Ends the action now that the picture is taken. A QPromise destroyed unfinished would cancel
    // its future instead.
    pending.finish();

    // Every symbol large, with its name, to check the drawings one by one.
    QWidget sheet;
    sheet.setAutoFillBackground(true);
    auto* cells = new QGridLayout(&sheet);
    cells->setSpacing(10);
    for (int i = 0; i < names.size(); ++i) {
        auto* cell = new QVBoxLayout;
        // darker(160) divides the brightness by 1.6, which makes the thin strokes easier to see
        // than plain violet would.
        cell->addWidget(symbol(names[i], Theme::violet().darker(160), 40), 0, Qt::AlignHCenter);
        auto* caption = text(names[i], 0.7);
        caption->setAlignment(Qt::AlignHCenter);
        // A fixed width with wrapping keeps long symbol names from stretching their column.
        caption->setFixedWidth(130);
        caption->setWordWrap(true);
        cell->addWidget(caption, 0, Qt::AlignHCenter);
        // Ten to a row: symbol 23 goes to row 2, column 3.
        cells->addLayout(cell, i / 10, i % 10);
    }
    sheet.show();
    save(sheet.grab(), QStringLiteral("symbols.png"));
    QApplication::setPalette(saved);
}

// Builds ordinary Qt controls without styling any of them, so what the picture shows comes from
// Theme::apply and the style in use. Two heights are checked by the test itself; the rest is for
// the eye. The controls are put into telling states, such as checked, disabled, default or
// selected.
TEST(LookRender, StandardControlsTakeTheApplicationLook)
{
    const QPalette saved = QApplication::palette();
    Theme::apply(*qApp);

    QWidget window;
    window.setAutoFillBackground(true);
    window.resize(760, 420);
    auto* grid = new QGridLayout(&window);
    grid->setContentsMargins(24, 24, 24, 24);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(14);

    auto* combo = new QComboBox;
    combo->addItems({ QStringLiteral("Flachbett"), QStringLiteral("Einzug"), QStringLiteral("Einzug beidseitig") });
    auto* editable = new QComboBox;
    // An editable combo box holds a line edit, so it is drawn differently from the plain one
    // beside it.
    editable->setEditable(true);
    editable->addItem(QStringLiteral("https://docs.example.org"));
    auto* spin = new QSpinBox;
    spin->setRange(0, 120);
    spin->setValue(5);
    spin->setSuffix(QStringLiteral(" Minuten"));
    auto* search = new QLineEdit;
    search->setPlaceholderText(QStringLiteral("Suchen"));
    search->addAction(Icons::icon(QStringLiteral("magnifyingglass")), QLineEdit::LeadingPosition);
    auto* disabledField = new QLineEdit(QStringLiteral("Nicht änderbar"));
    disabledField->setEnabled(false);
    auto* check = new QCheckBox(QStringLiteral("Mit Fingerabdruck sperren"));
    check->setChecked(true);
    auto* radio = new QRadioButton(QStringLiteral("Graustufen"));
    radio->setChecked(true);
    auto* progress = new QProgressBar;
    // A progress bar runs from 0 to 100 and a slider from 0 to 99 by default, so both stop part
    // way and show their filled and their empty side.
    progress->setValue(64);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setValue(40);
    auto* list = new QListWidget;
    for (const DocumentKind kind : DocumentKind::allCases())
        list->addItem(new QListWidgetItem(Icons::icon(kind), kind.title()));
    // Selects the second row, so the list shows its selection colour next to unselected rows.
    list->setCurrentRow(1);
    auto* tabs = new QTabWidget;
    tabs->addTab(new QWidget, QStringLiteral("Allgemein"));
    tabs->addTab(new QWidget, QStringLiteral("Sicherheit"));
    tabs->addTab(new QWidget, QStringLiteral("Server"));
    auto* tool = new QToolButton;
    tool->setIcon(Icons::icon(QStringLiteral("square.and.arrow.up")));
    // An auto-raised tool button is drawn flat until the pointer is over it.
    tool->setAutoRaise(true);
    auto* defaultButton = new QPushButton(QStringLiteral("Übernehmen"));
    defaultButton->setDefault(true);
    auto* disabledButton = new QPushButton(QStringLiteral("Löschen"));
    disabledButton->setEnabled(false);

    grid->addWidget(combo, 0, 0);
    grid->addWidget(editable, 0, 1);
    grid->addWidget(spin, 1, 0);
    grid->addWidget(search, 1, 1);
    grid->addWidget(disabledField, 2, 0);
    grid->addWidget(check, 2, 1);
    grid->addWidget(radio, 3, 0);
    grid->addWidget(progress, 3, 1);
    grid->addWidget(slider, 4, 0);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(tool);
    buttons->addWidget(defaultButton);
    buttons->addWidget(disabledButton);
    buttons->addStretch();
    grid->addLayout(buttons, 4, 1);
    grid->addWidget(list, 5, 0);
    grid->addWidget(tabs, 5, 1);

    // The heights checked below are the ones the layout gives out, so the window is shown and its
    // events are run first.
    window.show();
    QApplication::processEvents();
    const QPixmap picture = window.grab();
    save(picture, QStringLiteral("controls.png"));
    // Buttons and fields keep the height the application asks for.
    EXPECT_GE(defaultButton->height(), 32);
    // A lower bound and not an exact height, since a larger font may make the controls taller.
    EXPECT_GE(search->height(), 32);

    QApplication::setPalette(saved);
}

TEST(LookRender, MarkIsTheSamePictureAtEverySize)
{
    // Drawn at 24 points it matches the 120-point mark scaled down.
    const QImage large = KestrovalenMark::pixmap(120).toImage().scaled(24, 24, Qt::IgnoreAspectRatio,
                                                                        Qt::SmoothTransformation);
    // The loop reads both images at the same x and y, so this one has to be 24 by 24 pixels like
    // the scaled one.
    const QImage small = KestrovalenMark::pixmap(24).toImage();
    qint64 difference = 0;
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            const QColor a = large.pixelColor(x, y);
            const QColor b = small.pixelColor(x, y);
            difference += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        }
    }
    // The mean difference per channel: 24 * 24 * 3 = 1728 values, so the sum has to stay below 12
    // * 1728 = 20736. Exact equality is out of reach, because scaling down and drawing small
    // smooth the edges differently.
    EXPECT_LT(difference / (24 * 24 * 3), 12);
    // Transparent outside the rounded corners, the near-black tile inside.
    EXPECT_EQ(small.pixelColor(0, 0).alpha(), 0);
    // Ten pixels in from the left edge and a quarter of the way down. Lightness runs from 0 to
    // 255, so below 30 is close to black.
    const QColor tile = KestrovalenMark::pixmap(120).toImage().pixelColor(10, 30);
    EXPECT_LT(tile.lightness(), 30);
    save(KestrovalenMark::pixmap(256), QStringLiteral("mark.png"));
}

TEST(LookRender, ElidedLabelEndsInAnEllipsisAndKeepsItsWholeText)
{
    const QString title = QStringLiteral("Probezeit endet: Arbeitsvertrag Musterwerk Maschinenbau GmbH & Co. KG");
    ElidedLabel label(title);
    // Takes the label through show and resize without a window appearing on the screen.
    label.setAttribute(Qt::WA_DontShowOnScreen);
    // At its size hint the label has room for the whole text, which gives the unshortened case
    // first.
    label.resize(label.sizeHint());
    label.show();
    EXPECT_EQ(label.shownText(), title);
    // Narrower than its text: a layout may squeeze it, and it says so.
    label.resize(120, label.height());
    // A layout does not go below the minimum size hint, so a hint as wide as the text would keep
    // the label from being squeezed at all.
    EXPECT_LT(label.minimumSizeHint().width(), 120);
    EXPECT_TRUE(label.shownText().endsWith(QChar(0x2026)));
    EXPECT_LE(label.fontMetrics().horizontalAdvance(label.shownText()), 120);
    // Shortening touches shownText() alone, so code that reads text() still gets the full title.
    EXPECT_EQ(label.text(), title);
}

// A text that ends in a number (a year, a port) keeps that end whole and
// gives way before it, where its start alone would lose what tells it from
// its neighbours; other texts end in the ellipsis.
TEST(LookRender, AnElidedTextKeepsTheNumberItEndsIn)
{
    const QFontMetricsF metrics(QApplication::font());
    // The widths are measured in the font in use and not written as pixels, so the rows hold
    // whatever font the machine has.
    const auto room = [&](const QString& part) { return metrics.horizontalAdvance(part); };
    const QString ellipsis(QChar(0x2026));
    // The first row has exactly the room its text needs and comes back whole. The second is two
    // digits short and keeps " April 2026" behind the ellipsis. In the third the long word in
    // front of the year is cut and the year kept. The fourth has room for 13 characters and still
    // ends in the port. The last ends in no number, so the ellipsis comes at its end.
    const struct {
        QString text;
        qreal width;
        QString starts;
        QString ends;
    } rows[] = {
        {QStringLiteral("Lohnabrechnung April 2026"), room(QStringLiteral("Lohnabrechnung April 2026")), {},
            QStringLiteral("Lohnabrechnung April 2026")},
        {QStringLiteral("Lohnabrechnung April 2026"), room(QStringLiteral("Lohnabrechnung April 20")), QStringLiteral("Lohn"),
            ellipsis + QStringLiteral(" April 2026")},
        {QStringLiteral("Lohnsteuerbescheinigung 2025"), room(QStringLiteral("Lohnsteuerbesch 20")), QStringLiteral("Lohn"),
            ellipsis + QStringLiteral(" 2025")},
        {QStringLiteral("neu.example.org:8443"), room(QStringLiteral("neu.example.o")), QStringLiteral("neu"),
            QStringLiteral("8443")},
        {QStringLiteral("Mietvertrag Hauptstraße"), room(QStringLiteral("Mietvertrag Haupt")), QStringLiteral("Mietvertrag"),
            ellipsis},
    };
    for (const auto& row : rows) {
        const QString shown = ElidedLabel::elided(row.text, metrics, row.width);
        SCOPED_TRACE(shown.toStdString());
        // Keeping the number must not cost more room than was given: the start has to shrink to
        // make up for it.
        EXPECT_LE(metrics.horizontalAdvance(shown), row.width);
        EXPECT_TRUE(shown.startsWith(row.starts));
        EXPECT_TRUE(shown.endsWith(row.ends));
    }
}

