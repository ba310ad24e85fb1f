#pragma once

#include <QAction>
#include <QDateTime>
#include <QMainWindow>
#include <QTimeZone>
#include <QWidget>

#include <stdexcept>

// Small helpers the widget tests share.

// The named child, or the test stops with its name.
template <typename T = QWidget>
T* child(QWidget* parent, const QString& name)
{
    T* found = parent->findChild<T*>(name);
    if (!found)
        throw std::runtime_error("no child " + name.toStdString());
    return found;
}

// The window's action with this text, or null.
inline QAction* action(QMainWindow& window, const QString& text)
{
    for (QAction* a : window.findChildren<QAction*>()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

// A moment on a day at home, noon unless told otherwise.
inline QDateTime berlin(int year, int month, int day, int hour = 12, int minute = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone("Europe/Berlin"));
}

// Noon UTC of a day.
inline QDateTime utcDay(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(12, 0), Qt::UTC);
}
