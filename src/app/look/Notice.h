#pragma once

#include <QLabel>

namespace kestrovalen {

// A line that confirms what happened away from the focus: a file saved
// through a dialog that has closed, documents saved as their sheet went.
// Seen beside what caused it, and spoken by a screen reader as it shows,
// which otherwise hears only the focus coming back. Hidden until it says
// something.
class Notice : public QLabel {
public:
    explicit Notice(QWidget* parent = nullptr);
    // Shows `text`, and says it again when it is already shown.
    void say(const QString& text);
};

} // namespace kestrovalen
