/*
 * Checks what a vault remembers about the labels an employer prints for a payslip field. Labels go
 * in through learn and are looked up by a normalised employer name and a field, newest first. Each
 * change is saved to the state file in the vault's folder, so several tests destroy the vault and
 * open it again on the same folder to compare the stored state with the one in memory. Others
 * reach past learn, by editing the state directly or by making a save fail.
 */
#include "FailingDisk.h"
#include "VaultTestSupport.h"

#include "kit/crypto/Envelope.h"
#include "kit/crypto/ProtocolLabels.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"

#include "support/TestUtil.h"

#include <QTemporaryDir>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

class LearnedLabels : public ::testing::Test {
protected:
    QStringList labels(const std::optional<QString>& employer, PayslipField field) const
    {
        const auto learned = m_vault->learned(employer);
        const auto found = learned.find(field);
        return found == learned.end() ? QStringList() : found->second;
    }
    bool stateSaved() const { return QFile::exists(m_vault->dir() + QStringLiteral("/state.kestrovalen")); }

    // The order of these members matters: the initialiser of m_vault uses the two above it, and on
    // destruction the vault goes before its folder is deleted.
    QTemporaryDir m_root;
    TestAccount m_account;
    std::unique_ptr<Vault> m_vault = m_account.open(m_root.path());
};

} // namespace

TEST_F(LearnedLabels, namesWithoutKeyLearnNothingAndSaveNothing)
{
    m_vault->learn(std::nullopt, PayslipField::net, QStringLiteral("Auszahlung"));
    // A name of spaces only normalises to nothing and is treated like no name at all.
    m_vault->learn(QStringLiteral("   "), PayslipField::net, QStringLiteral("Auszahlung"));
    EXPECT_FALSE(stateSaved());
    EXPECT_TRUE(m_vault->learned(std::nullopt).empty());
    EXPECT_TRUE(m_vault->learned(QStringLiteral("   ")).empty());
}

TEST_F(LearnedLabels, spellingsOfOneEmployerShareOneEntry)
{
    m_vault->learn(QStringLiteral("MÜLLER  Straßenbau GmbH "), PayslipField::gross, QStringLiteral("Bruttobezug"));
    EXPECT_TRUE(stateSaved());
    // The spellings differ in case, in kind and amount of whitespace, in ü against u, in ß against
    // ss and in full-width against plain letters.
    for (const QString& spelling : { QStringLiteral("müller straßenbau gmbh"), QStringLiteral("Muller Strassenbau GmbH"),
             QStringLiteral("ＭＵＬＬＥＲ Strassenbau GMBH"), QStringLiteral("\tMüller\nStraßenbau GmbH") }) {
        SCOPED_TRACE(spelling.toStdString());
        EXPECT_EQ(labels(spelling, PayslipField::gross), QStringList { QStringLiteral("Bruttobezug") });
    }
    EXPECT_TRUE(m_vault->learned(QStringLiteral("Müller Tiefbau")).empty());
}

TEST_F(LearnedLabels, listsKeepFiveNewestWithoutRepeats)
{
    const QString employer = QStringLiteral("Muster AG");
    // The second L1 turns L3, L2, L1 into L1, L3, L2. With l1 and L4 the list is full at L4, l1,
    // L1, L3, L2, and L5 then pushes out L2.
    for (const char* label : { "L1", "L2", "L3", "L1", "l1", "L4", "L5" })
        m_vault->learn(employer, PayslipField::net, QString::fromLatin1(label));
    // L1 moved to the front once, "l1" is another label, and L2 fell out.
    EXPECT_EQ(labels(employer, PayslipField::net),
        (QStringList { QStringLiteral("L5"), QStringLiteral("L4"), QStringLiteral("l1"), QStringLiteral("L1"), QStringLiteral("L3") }));

    // Repeats and the limit of five count per field, so L5 may stand under payout and net at once.
    m_vault->learn(employer, PayslipField::payout, QStringLiteral("L5"));
    EXPECT_EQ(labels(employer, PayslipField::payout), QStringList { QStringLiteral("L5") });
    EXPECT_EQ(labels(employer, PayslipField::net).size(), 5);

    // What the file holds comes back after reopening.
    m_vault.reset();
    // The old vault is destroyed first, so this one can know the labels only from the file.
    m_vault = m_account.open(m_root.path());
    EXPECT_EQ(labels(employer, PayslipField::net).front(), QStringLiteral("L5"));
}

TEST_F(LearnedLabels, unknownFieldNamesStayStoredButAreNotReported)
{
    m_vault->learn(QStringLiteral("Muster AG"), PayslipField::health, QStringLiteral("KV-Beitrag"));
    // The edit bypasses learn and its normalising, so the key must already be in its stored form,
    // "muster ag". No PayslipField matches "bonus".
    m_vault->edit([](Vault::LocalState& state) {
        state.learned[QStringLiteral("muster ag")][QStringLiteral("bonus")] = QStringList { QStringLiteral("Prämie") };
    });
    const auto learned = m_vault->learned(QStringLiteral("Muster AG"));
    EXPECT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned.begin()->first, PayslipField::health);
    m_vault.reset();
    m_vault = m_account.open(m_root.path());
    // The snapshot shows the raw state, where the unknown name has survived saving and loading
    // although learned leaves it out.
    EXPECT_EQ(m_vault->snapshot().learned.at(QStringLiteral("muster ag")).count(QStringLiteral("bonus")), 1u);
}

// A label whose save fails is still learned, and the next save of any
// operation writes it.
TEST_F(LearnedLabels, aLabelWhoseSaveFailsStaysLearnedAndTheNextSaveWritesIt)
{
    const QString employer = QStringLiteral("Muster AG");
    m_vault->learn(employer, PayslipField::net, QStringLiteral("L1"));
    {
        // Saving ends in a rename to the state file, and that step fails here with EIO. The block
        // ends the fault before the next learn has to save.
        const FailingDisk disk({ m_root.path() }, { FailingDisk::Call::rename, 1, EIO, true, QStringLiteral("state.kestrovalen") });
        EXPECT_THROW(m_vault->learn(employer, PayslipField::net, QStringLiteral("L2")), FileError);
    }
    EXPECT_EQ(labels(employer, PayslipField::net), (QStringList { QStringLiteral("L2"), QStringLiteral("L1") }));
    // Another field is learned on purpose: its save writes the whole state, and so also L2, which
    // until now was held only in memory.
    m_vault->learn(employer, PayslipField::gross, QStringLiteral("B1"));
    m_vault.reset();
    m_vault = m_account.open(m_root.path());
    EXPECT_EQ(labels(employer, PayslipField::net), (QStringList { QStringLiteral("L2"), QStringLiteral("L1") }));
    EXPECT_EQ(labels(employer, PayslipField::gross), QStringList { QStringLiteral("B1") });
}
