/*
 * Declares a QMainWindow whose one declared method is its constructor.
 */
#pragma once

#include <QMainWindow>

namespace kestrovalen {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

} // namespace kestrovalen
