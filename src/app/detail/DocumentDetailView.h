#pragma once

#include "app/look/OpenDocument.h"
#include "kit/model/Document.h"

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace kestrovalen {

class AppModel;
class AsyncButton;
class DocumentInspector;
class FilePane;

// One stored document: its file beside the editable inspector, with the
// document's actions. Edits go into a working copy that only "Sichern"
// hands to the model.
class DocumentDetailView : public QWidget {
    Q_OBJECT
public:
    DocumentDetailView(AppModel* model, const QUuid& id, OpenDocument open, QWidget* parent = nullptr);

    [[nodiscard]] const std::optional<Document>& workingCopy() const { return m_edit; }
    [[nodiscard]] std::optional<Document> stored() const;
    static void takeStoredFile(Document& edit, const Document& stored);
    [[nodiscard]] DocumentInspector* inspector() const { return m_inspector; }
    // Whether "Erneut auslesen" is offered for the stored document.
    [[nodiscard]] static bool canReread(const Document& stored);
    // Saves the working copy (what Strg+S does while "Sichern" shows).
    void save();
    void discard();
    void reread();
    void confirmAndDelete();
    // Gives the document's title the focus, now or as soon as the view shows,
    // so that a screen reader names the document that opened.
    void focusTitle();

Q_SIGNALS:
    // The view asks to be closed (after a deletion).
    void dismissRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void setEdit(std::optional<Document> edit);
    void refreshToolbar();
    void loadFile();
    // Where the toolbar has too little room for every label, the buttons
    // with a symbol show only the symbol, their label as tooltip.
    void fitToolbar();
    void setLabel(QPushButton* button, const QString& label);

    AppModel* m_model;
    QUuid m_id;
    OpenDocument m_open;
    std::optional<Document> m_edit;
    bool m_rereading = false;
    bool m_loadStarted = false;
    bool m_focusTitleOnShow = false;

    bool m_compactBar = false;

    QStackedWidget* m_pages;
    QWidget* m_gone;
    QWidget* m_content;
    QWidget* m_bar = nullptr;
    QLabel* m_title;
    QPushButton* m_discard;
    AsyncButton* m_save;
    QPushButton* m_reread;
    AsyncButton* m_export;
    QPushButton* m_share;
    QPushButton* m_delete;
    FilePane* m_file;
    DocumentInspector* m_inspector;
};

} // namespace kestrovalen
