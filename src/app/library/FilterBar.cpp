/*
 * Builds a row of buttons with menus that narrow the library by year, issuer and tag. offered()
 * collects the choices from the documents, shows() decides whether the row appears, and refresh()
 * turns both into chips. A menu choice calls a setter on the AppModel, whose change signals lead
 * back to refresh(), which throws the old chips away and builds new ones from the model's present
 * filters. Chips are not updated in place, so a handler cannot count on its button still being in
 * the row once it has set a filter.
 */
#include "app/library/FilterBar.h"

#include "app/look/ButtonText.h"
#include "app/look/FocusKeeper.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "kit/core/Calendar.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>

#include <algorithm>

namespace kestrovalen {

namespace {

// Canonically equal texts count once; sorted by the code points of their
// composed form (QString's operator< compares UTF-16 units, which orders
// every letter the bar can meet the same way).
QStringList distinctSorted(const QStringList& values)
{
    QStringList composed;
    QSet<QString> seen;
    for (const QString& value : values) {
        // Composing comes before the lookup, so "ü" as one code point and "u" followed by a
        // combining diaeresis give the same key. The composed form is also what goes into the
        // list.
        const QString normal = value.normalized(QString::NormalizationForm_C);
        if (seen.contains(normal))
            continue;
        seen.insert(normal);
        composed << normal;
    }
    std::stable_sort(composed.begin(), composed.end(), [](const QString& a, const QString& b) {
        // Code points, not UTF-16 units: surrogates sort after the BMP.
        const QList<uint> ua = a.toUcs4();
        const QList<uint> ub = b.toUcs4();
        return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
    });
    return composed;
}

} // namespace

// Applies the kind and no other filter, so choosing 2024 does not take the other years out of the
// menu. Without a kind, documents of all kinds count.
FilterBar::Options FilterBar::offered(const QList<Document>& documents, std::optional<DocumentKind> kind)
{
    Options options;
    QSet<qint64> years;
    QStringList issuers;
    QStringList tags;
    for (const Document& document : documents) {
        if (kind && document.kind != *kind)
            continue;
        // A document without a date of its own is filed under the year it was created. The set
        // drops repeated years.
        years.insert(Calendar::year(document.date.value_or(document.createdAt)));
        if (document.issuer)
            issuers << *document.issuer;
        tags << document.tags;
    }
    options.years = QList<qint64>(years.begin(), years.end());
    // The set has no order, so the order of the menu is made here: 2022, 2024, 2023 becomes 2024,
    // 2023, 2022.
    std::sort(options.years.begin(), options.years.end(), std::greater<>());
    options.issuers = distinctSorted(issuers);
    options.tags = distinctSorted(tags);
    return options;
}

bool FilterBar::shows(const Options& options)
{
    // A single year or issuer leaves nothing to choose between, while a single tag can already
    // separate the documents that carry it from those that do not.
    return options.years.size() > 1 || options.issuers.size() > 1 || !options.tags.isEmpty();
}

QString FilterBar::chipLabel(const QString& title, const std::optional<QString>& value)
{
    return value ? title + QStringLiteral(": ") + *value : title;
}

FilterBar::FilterBar(AppModel* model, std::optional<DocumentKind> kind, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_kind(kind)
    , m_row(new QHBoxLayout(this))
{
    setObjectName(QStringLiteral("filterBar"));
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(8);
    // The four signals share one member pointer type, which is what lets them stand in one list.
    for (auto signal : {&AppModel::documentsChanged, &AppModel::filterYearChanged, &AppModel::filterIssuerChanged,
                        &AppModel::filterTagChanged})
        connect(model, signal, this, &FilterBar::refresh);
    refresh();
}

// Builds one chip with its menu. The menu is a child of the button and goes with it, while the
// actions are connected with the bar as context. The callbacks are copied into the connections,
// since they run long after this call has returned.
QPushButton* FilterBar::chip(const QString& title, const std::optional<QString>& value, const QStringList& items,
                             const std::function<void(const QString&)>& choose, const std::function<void()>& clear)
{
    auto* button = new QPushButton(buttonText(chipLabel(title, value)), this);
    button->setObjectName(QStringLiteral("chip:") + title);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setCursor(Qt::PointingHandCursor);
    if (value) {
        const QColor violet = Theme::violet();
        button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %2; background: %3;"
                                             " border-radius: 8px; padding: 4px 10px; font-weight: 600; }")
                                  .arg(violet.darker(140).name(), violet.name(),
                                       QColor(violet.red(), violet.green(), violet.blue(), 30).name(QColor::HexArgb)));
    }
    auto* menu = new QMenu(button);
    // The label goes through buttonText(), but the handler gets the item as it is, because the
    // model is given that text as its filter.
    for (const QString& item : items)
        menu->addAction(buttonText(item), this, [choose, item] { choose(item); });
    if (value) {
        menu->addSeparator();
        menu->addAction(QStringLiteral("Alle"), this, clear);
    }
    button->setMenu(menu);
    return button;
}

void FilterBar::refresh()
{
    // A filter chosen from its chip's menu rebuilds the chips: the chosen
    // one's twin keeps the keyboard.
    FocusKeeper::rebuilding(this);
    // takeAt() hands the layout item over, so it is deleted here. The widget may be the chip whose
    // menu action is running right now, so it is only hidden at once and deleted when control is
    // back in the event loop. The stretch at the end has no widget and just loses its item.
    while (QLayoutItem* item = m_row->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const Options options = offered(m_model->documents(), m_kind);
    if (!shows(options)) {
        hide();
        return;
    }
    AppModel* model = m_model;
    QStringList years;
    for (qint64 year : options.years)
        years << QString::number(year);
    const std::optional<QString> year =
        model->filterYear() ? std::optional<QString>(QString::number(*model->filterYear())) : std::nullopt;
    // The year chip is there whenever the bar is, even with a single year. The year travels as
    // text: 2024 is shown as "2024" and read back with toLongLong().
    m_row->addWidget(chip(
        QStringLiteral("Jahr"), year, years, [model](const QString& item) { model->setFilterYear(item.toLongLong()); },
        [model] { model->setFilterYear(std::nullopt); }));
    if (options.issuers.size() >= 2) {
        m_row->addWidget(chip(
            QStringLiteral("Absender"), model->filterIssuer(), options.issuers,
            [model](const QString& item) { model->setFilterIssuer(item); },
            [model] { model->setFilterIssuer(std::nullopt); }));
    }
    if (!options.tags.isEmpty()) {
        m_row->addWidget(chip(
            QStringLiteral("Schlagwort"), model->filterTag(), options.tags,
            [model](const QString& item) { model->setFilterTag(item); }, [model] { model->setFilterTag(std::nullopt); }));
    }
    if (model->hasFilter()) {
        auto* reset = new QPushButton(QStringLiteral("Zurücksetzen"), this);
        reset->setObjectName(QStringLiteral("filterReset"));
        reset->setFlat(true);
        reset->setCursor(Qt::PointingHandCursor);
        reset->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }")
                                 .arg(Theme::violet().darker(130).name()));
        // A setter can lead to refresh() before the next one runs, which discards this very
        // button. The handler therefore captures the model alone, and deleteLater() keeps the
        // button alive until the click has been handled.
        connect(reset, &QPushButton::clicked, this, [model] {
            model->setFilterYear(std::nullopt);
            model->setFilterIssuer(std::nullopt);
            model->setFilterTag(std::nullopt);
        });
        m_row->addWidget(reset);
    }
    m_row->addStretch(1);
    show();
}

} // namespace kestrovalen
