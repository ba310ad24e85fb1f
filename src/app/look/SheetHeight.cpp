#include "app/look/SheetHeight.h"

#include <QEvent>
#include <QLayout>
#include <QWidget>

namespace kestrovalen {

namespace {

class ContentHeight final : public QObject {
public:
    explicit ContentHeight(QWidget* window)
        : QObject(window)
        , m_window(window)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window
            && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show
                || event->type() == QEvent::Resize))
            follow();
        return QObject::eventFilter(watched, event);
    }

private:
    void follow()
    {
        QLayout* layout = m_window->layout();
        if (!layout)
            return;
        const int need = layout->hasHeightForWidth() ? layout->totalMinimumHeightForWidth(m_window->width())
                                                      : layout->totalMinimumSize().height();
        if (m_window->minimumHeight() != need)
            m_window->setMinimumHeight(need);
    }

    QWidget* m_window;
};

} // namespace

void keepContentHeight(QWidget* window)
{
    new ContentHeight(window);
}

} // namespace kestrovalen
