#pragma once

#include <QWidget>

class QLabel;

namespace kestrovalen {

class AppModel;

// The library's empty state; `searching` gives the variant for a search
// without hits (no buttons).
class EmptyLibrary : public QWidget {
    Q_OBJECT
public:
    EmptyLibrary(AppModel* model, bool searching, QWidget* parent = nullptr);
    void setSearching(bool searching);
    [[nodiscard]] bool searching() const { return m_searching; }

    [[nodiscard]] static QString symbol(bool searching);
    [[nodiscard]] static QString heading(bool searching);
    [[nodiscard]] static QString text(bool searching);

private:
    void refresh();

    AppModel* m_model;
    bool m_searching;
    QLabel* m_symbol;
    QLabel* m_heading;
    QLabel* m_text;
    QWidget* m_buttons;
};

} // namespace kestrovalen
