/*
 * Keeps one row, a label and a stop button, for each file the model reports as being read. The
 * model's signal drives refresh(), which matches the rows to the current files by their place:
 * rows of finished files go, missing ones are made and the rest stay as they are. A click on a
 * button only asks the model to stop; the row goes when the model reports the change.
 */
#include "app/import/StillReading.h"

#include "app/look/ElidedLabel.h"
#include "app/model/AppModel.h"

#include <QGridLayout>
#include <QPushButton>

#include <algorithm>
#include <optional>
#include <vector>

namespace kestrovalen {

StillReading::StillReading(AppModel* model, std::function<QString(const QString& name)> line, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_line(std::move(line))
{
    setObjectName(QStringLiteral("stillReading"));
    connect(model, &AppModel::filesBeingReadChanged, this, &StillReading::refresh);
    // Files may already be being read when the widget is made, and no signal would come for those.
    refresh();
}

void StillReading::setLineLook(const QFont& font, const QColor& color)
{
    // Kept so that rows made later by refresh() get the same look.
    m_lineLook = {font, color};
    for (const auto& [place, row] : m_rows)
        look(row.label);
}

void StillReading::look(QLabel* label) const
{
    if (!m_lineLook)
        return;
    label->setFont(m_lineLook->first);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, m_lineLook->second);
    label->setPalette(palette);
}

QString StillReading::stopName(const QString& name)
{
    // The button's own words first, as a screen reader user hears them on the screen.
    return QStringLiteral("Lesen abbrechen: „%1“").arg(name);
}

QString StillReading::stopToolTip(const QString& name)
{
    return QStringLiteral("„%1“ wird nicht importiert, die übrigen Dateien gehen weiter.").arg(name);
}

void StillReading::refresh()
{
    const QList<FileBeingRead>& files = m_model->beingRead();
    const auto reading = [&files](quint64 place) {
        return std::any_of(files.begin(), files.end(), [place](const FileBeingRead& file) { return file.place == place; });
    };
    // The rows of files no longer read go; a button that had the focus
    // hands it to the next one still there.
    std::optional<quint64> focusedGone;
    // These rows leave the map but their widgets live on until the focus has been moved.
    std::vector<Row> gone;
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (reading(it->first)) {
            ++it;
            continue;
        }
        if (it->second.stop->hasFocus())
            focusedGone = it->first;
        gone.push_back(it->second);
        it = m_rows.erase(it);
    }
    for (const FileBeingRead& file : files) {
        // A new place gets an empty row here, recognised by its null button. An existing row keeps
        // its widgets, and with them the focus.
        Row& row = m_rows[file.place];
        if (row.stop)
            continue;
        row.label = new ElidedLabel(m_line(file.name), this);
        row.label->setObjectName(QStringLiteral("stillReadingName"));
        look(row.label);
        row.stop = new QPushButton(QStringLiteral("Lesen abbrechen"), this);
        row.stop->setObjectName(QStringLiteral("stopReading"));
        row.stop->setAutoDefault(false);
        row.stop->setAccessibleName(stopName(file.name));
        row.stop->setToolTip(stopToolTip(file.name));
        connect(row.stop, &QPushButton::clicked, this, [this, place = file.place] { m_model->stopReading(place); });
    }
    // Laid out anew, in the order the files were given (that of their places).
    delete m_grid;
    // A widget holds one layout at a time, so the old one has to be deleted first. Its labels and
    // buttons survive that, being children of this widget.
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setHorizontalSpacing(10);
    m_grid->setVerticalSpacing(4);
    m_grid->setColumnStretch(0, 1);
    int at = 0;
    for (const auto& [place, row] : m_rows) {
        m_grid->addWidget(row.label, at, 0);
        m_grid->addWidget(row.stop, at, 1);
        ++at;
    }
    if (focusedGone && !m_rows.empty()) {
        // The next higher place takes the focus, or the last row if there is none. With places 1
        // and 5 left, losing 3 leads to 5, and so does losing 7.
        const auto next = m_rows.upper_bound(*focusedGone);
        (next != m_rows.end() ? next->second : m_rows.rbegin()->second).stop->setFocus(Qt::TabFocusReason);
    }
    // Hidden first: where no row is left, the focus moves on along the chain.
    for (const Row& row : gone) {
        row.stop->hide();
        row.label->hide();
        // Deferred because the removed button may be the one whose click is still being handled.
        row.stop->deleteLater();
        row.label->deleteLater();
    }
    setVisible(!m_rows.empty());
    updateGeometry();
}

} // namespace kestrovalen
