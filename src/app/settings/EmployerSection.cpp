/*
 * Lists the employers linked in the open vault and ends a link when the user confirms it. load()
 * reads the links and the check code in the background and stores them in m_companies and
 * m_checkCode, from which rebuild() draws all rows anew. leave() asks first, ends the link in the
 * background and then calls load(), so the rows show what the vault holds afterwards. A generation
 * counter decides which of several overlapping loads may change the section.
 */
#include "app/settings/EmployerSection.h"

#include "app/look/FormSection.h"
#include "app/look/Icons.h"
#include "app/look/SheetParts.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/platform/Dialogs.h"
#include "app/platform/WidgetDialogs.h"
#include "kit/crypto/InboxKeys.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/storage/Accounts.h"
#include "kit/storage/Employers.h"
#include "kit/storage/Vault.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// What one background read brings back. The job fills this value and leaves the section's fields
// alone; the callback moves it over. checkCode stays empty when there are no companies or the key
// cannot be read.
struct Loaded {
    std::vector<CompanyLink> companies;
    std::optional<QString> checkCode;
};

} // namespace

EmployerSection::EmployerSection(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_section(new FormSection(QStringLiteral("Arbeitgeber"), {}, this))
{
    setObjectName(QStringLiteral("employerSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_section);
    // Draws the text for an empty list at once, so the section is not blank until the first load
    // ends.
    rebuild();
}

QString EmployerSection::confirmTitle(const CompanyLink& link)
{
    return QStringLiteral("Verbindung zu ") + link.company + QStringLiteral(" beenden?");
}

void EmployerSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_previewed)
        (void)load();
}

QFuture<void> EmployerSection::load()
{
    // The job captures this shared pointer and so keeps the vault alive until it has finished,
    // even if the model lets go of it meanwhile. Without a vault the rows stay as they are.
    const std::shared_ptr<Vault> vault = m_model->vault();
    if (!vault)
        return readyFuture();
    Answer<void> answer;
    // Each load takes the next number and compares it when it ends. If loads 1 and 2 overlap and 1
    // ends last, 1 no longer equals m_loadGeneration and its result is dropped.
    const quint64 generation = ++m_loadGeneration;
    inBackground(this,
        [vault] {
            Loaded loaded {Employers::links(*vault), std::nullopt};
            // Without companies no row would show the code, so the recovery key is not read at
            // all.
            if (loaded.companies.empty())
                return loaded;
            // Without a readable key the rows just show no code.
            try {
                if (const std::optional<RecoveryKey> key = Accounts::recoveryKey(*vault))
                    loaded.checkCode = InboxKeys(*key).checkCode();
            } catch (...) {
            }
            return loaded;
        },
        [this, answer, generation](Outcome<Loaded> loaded) {
            // A read without a value leaves the last list standing. The answer is finished below
            // in either case, so callers are not left waiting by a failed or outdated load.
            if (loaded.value && generation == m_loadGeneration) {
                m_companies = std::move(loaded.value->companies);
                // Never cleared: it is simply not shown without rows.
                if (loaded.value->checkCode)
                    m_checkCode = loaded.value->checkCode;
                rebuild();
            }
            answer.finish();
        });
    return answer.future();
}

bool EmployerSection::confirm(const CompanyLink& link)
{
    const QString text
        = QStringLiteral("Neue Abrechnungen kommen dann nicht mehr automatisch. Was schon in Kestrovalen liegt, bleibt.");
    // A dialog service, where the model has one, replaces the message box below.
    if (Dialogs* dialogs = m_model->services().dialogs)
        return dialogs->confirm(confirmTitle(link), text, QStringLiteral("Beenden"), true);
    QMessageBox box(QMessageBox::Warning, confirmTitle(link), text, QMessageBox::Cancel, window());
    box.setTextFormat(Qt::PlainText);
    QPushButton* leave = box.addButton(QStringLiteral("Beenden"), QMessageBox::DestructiveRole);
    // Return chooses Cancel, so a connection is not ended by a stray key press. Closing the box
    // counts as Cancel too, since the result depends on the "Beenden" button having been clicked.
    box.setDefaultButton(QMessageBox::Cancel);
    WidgetDialogs::run(box);
    return box.clickedButton() == leave;
}

QFuture<void> EmployerSection::leave(const CompanyLink& link)
{
    if (!confirm(link))
        return readyFuture();
    // Taken after the question, because confirm() waits for the user and the vault may change in
    // that time.
    const std::shared_ptr<Vault> vault = m_model->vault();
    // Finished after the reload, not after leaving, so a caller that waits for it finds
    // companies() up to date. The callback takes the exception without using it, so the reload
    // follows a failure as well.
    Answer<void> answer;
    // Leaving never fails towards us; the reload shows what is left.
    inBackground(this,
        [vault, link] {
            if (vault)
                Employers::leave(*vault, link);
        },
        [this, answer](std::exception_ptr) { whenDone(load(), this, [answer] { answer.finish(); }); });
    return answer.future();
}

void EmployerSection::preview(std::vector<CompanyLink> companies, std::optional<QString> checkCode)
{
    // Keeps showEvent() from loading over the preview. A direct call of load(), or leave() once
    // confirmed, still reads the vault.
    m_previewed = true;
    m_companies = std::move(companies);
    m_checkCode = std::move(checkCode);
    rebuild();
}

void EmployerSection::rebuild()
{
    m_section->clearRows();
    if (m_companies.empty()) {
        auto* empty = FormSection::secondaryLabel(QStringLiteral("Kein Arbeitgeber verbunden. Mit der Einladung deiner "
                                                                 "Personalabteilung kommen Abrechnungen automatisch und "
                                                                 "verschlüsselt in Kestrovalen."),
            nullptr);
        empty->setObjectName(QStringLiteral("employerEmpty"));
        empty->setWordWrap(true);
        m_section->addRow(empty);
        return;
    }
    for (const CompanyLink& link : m_companies) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("employerRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* symbol = new QLabel(row);
        symbol->setPixmap(Icons::pixmap(QStringLiteral("building.2"), 22, QBrush(Theme::accent(QRectF(0, 0, 22, 22))),
            devicePixelRatioF()));
        symbol->setFixedSize(22, 22);
        line->addWidget(symbol, 0, Qt::AlignVCenter);
        auto* names = new QVBoxLayout;
        names->setSpacing(2);
        names->addWidget(SheetParts::plainLabel(link.company, row));
        // The code belongs to the account's key, so each row shows the same one next to its own
        // host. A link without a host ends after the dot.
        if (m_checkCode) {
            auto* code = FormSection::secondaryLabel(
                QStringLiteral("Prüfcode ") + *m_checkCode + QStringLiteral(" · ") + link.server.host.value_or(QString()),
                row);
            code->setObjectName(QStringLiteral("employerRowCode"));
            code->setTextFormat(Qt::PlainText);
            QFont mono = code->font();
            mono.setFamily(QStringLiteral("monospace"));
            mono.setStyleHint(QFont::Monospace);
            code->setFont(mono);
            names->addWidget(code);
        }
        line->addLayout(names, 1);
        auto* leave = new QPushButton(QStringLiteral("Verbindung beenden"), row);
        leave->setObjectName(QStringLiteral("employerLeave"));
        // In a dialog, push buttons are auto-default and Return could press this one.
        leave->setAutoDefault(false);
        // The row keeps a copy of its link because the next load replaces m_companies.
        connect(leave, &QPushButton::clicked, this, [this, link] { (void)this->leave(link); });
        line->addWidget(leave, 0, Qt::AlignVCenter);
        m_section->addRow(row);
    }
}

} // namespace kestrovalen
