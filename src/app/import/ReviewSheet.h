#pragma once

#include "app/import/PageWithAmounts.h"
#include "app/model/ModelTypes.h"
#include "kit/model/PayslipField.h"

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QUuid>

#include <optional>

class QLabel;
class QPushButton;
class QToolButton;
class QAction;
class QWidget;
class QVBoxLayout;

namespace kestrovalen {

class AppModel;
class DocumentInspectorForReview;
class ReviewRun;

// Every imported document passes here before it is stored: the first draft's
// pages with a chip over each amount, and its description to correct. The
// sheet edits its own copy of the draft; nothing reaches the model before a
// save. The main window makes a new sheet whenever another draft is first.
class ReviewSheet : public QDialog {
    Q_OBJECT
public:
    ReviewSheet(AppModel* model, const QUuid& draftId, QWidget* parent = nullptr);
    ~ReviewSheet() override;

    [[nodiscard]] const ImportDraft& draft() const { return m_draft; }
    [[nodiscard]] std::optional<PayslipField> activeField() const { return m_active; }
    [[nodiscard]] int page() const { return m_page; }
    [[nodiscard]] PageWithAmounts* pageView() const { return m_pageView; }
    [[nodiscard]] DocumentInspectorForReview* inspector() const { return m_inspector; }

    void setActiveField(std::optional<PayslipField> field);
    // The pick of an amount on the page: fills the active field, learns the
    // amount's label for the issuer and moves on to the next empty field.
    void assign(const TextLine& line, qint64 cents);
    // A save of this sheet's draft, or of all drafts, is under way.
    [[nodiscard]] bool saving() const;

Q_SIGNALS:
    // A save under way ended, stored or not.
    void saveEnded();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void edit(ImportDraft draft);
    void save();
    void saveAll();
    void discardThis();
    void discardAll();
    void showPage(int page);
    void refresh();
    void refreshPage();
    [[nodiscard]] qint64 total() const;

    AppModel* m_model;
    ReviewRun* m_run;
    ImportDraft m_draft;
    std::optional<PayslipField> m_active;
    int m_page = 0;
    bool m_saving = false;

    QLabel* m_badge;
    QLabel* m_hint;
    QToolButton* m_discard;
    QAction* m_discardAll;
    QPushButton* m_saveAll;
    QPushButton* m_cancel;
    QPushButton* m_save;
    QWidget* m_pageArea;
    QVBoxLayout* m_pageAreaLayout;
    QPointer<PageWithAmounts> m_pageView;
    struct PageInputs {
        QUuid draft;
        int page;
        bool active;
        QHash<TextLine, PayslipField> used;
        friend bool operator==(const PageInputs&, const PageInputs&) = default;
    };
    std::optional<PageInputs> m_shown;
    QWidget* m_pager;
    QLabel* m_pageLabel;
    QToolButton* m_previous;
    QToolButton* m_next;
    DocumentInspectorForReview* m_inspector;
    class QTimer* m_spinner;
    int m_spinnerFrame = 0;
};

} // namespace kestrovalen
