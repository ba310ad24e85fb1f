// Two computers of one account change one document, each in its own way,
// then sync one after the other in either order, or at once. Afterwards
// both, and a third that only pulls, hold the same record of the same file,
// and each change is there unless a later change of the same field, or a
// deletion, overrode it. The document is shared (sent and pulled by both) or
// the same archived document imported on both and never sent.
#include "VaultTestSupport.h"

#include "kit/core/JsonCoding_p.h"
#include "kit/crypto/Sha256.h"
#include "kit/model/DocumentCoder.h"
#include "kit/network/Household.h"

#include "support/ForwardingProxy.h"
#include "support/LoopbackSocket.h"
#include "support/ServerProcess.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

enum class Act { rename, edit, replace, compact, remove };
enum class Start { shared, importedOnBoth };
enum class Order { firstThenSecond, secondThenFirst, atOnce };

const char* nameOf(Act act)
{
    switch (act) {
    case Act::rename:
        return "rename";
    case Act::edit:
        return "edit";
    case Act::replace:
        return "replace";
    case Act::compact:
        return "compact";
    case Act::remove:
        return "delete";
    }
    return "";
}

bool changesFile(Act act)
{
    return act == Act::replace || act == Act::compact;
}

class TwoComputersChangeOneDocument : public ::testing::TestWithParam<std::tuple<Start, Order, Act>> {
protected:
    void SetUp() override
    {
        const auto signIn = registerOn(m_account, m_url);
        for (auto& computer : m_computers)
            computer = m_account.open(m_roots.filePath(QString::number(&computer - m_computers.data())), m_url, signIn());
    }

    Vault& first() { return *m_computers[0]; }
    Vault& second() { return *m_computers[1]; }
    Vault& third() { return *m_computers[2]; }

    // Each run a document of its own, so that runs do not meet.
    QByteArray freshFile(const char* what)
    {
        const int made = ++m_made;
        return QByteArray(what) + ' ' + QByteArray::number(made) + ' ' + QByteArray(200 + made % 300, 'x');
    }

    QUuid startDocument(Start start)
    {
        const QByteArray file = freshFile("Ausgangsdatei");
        Document document = makeDocument(QStringLiteral("Ausgang %1").arg(m_made));
        document.notes = QStringLiteral("alte Notiz");
        if (start == Start::shared) {
            const Document stored = first().add(document, file);
            (void)first().sync();
            (void)second().sync();
            return stored.id;
        }
        QTemporaryDir elsewhere;
        const auto source = m_account.open(elsewhere.filePath(QStringLiteral("quelle")));
        (void)source->add(document, file);
        const QString archive = elsewhere.filePath(QStringLiteral("sicherung.kestrovalen"));
        (void)source->exportArchive(archive, [](qint64, qint64) { });
        for (Vault* computer : { &first(), &second() })
            EXPECT_EQ(computer->importArchive(archive, std::nullopt, [](qint64, qint64) { }).imported, 1);
        for (const Document& held : first().documents()) {
            if (held.contentHash == Sha256::hex(file))
                return held.id;
        }
        ADD_FAILURE() << "the import brought nothing";
        return {};
    }

    // What the act leaves to expect of the document.
    struct Made {
        std::optional<QString> title;
        std::optional<QString> notes;
        std::optional<QByteArray> file;
    };

    Made act(Vault& computer, const QUuid& id, Act act, const char* who)
    {
        Made made;
        Document document = computer.snapshot().entries.at(id).doc;
        switch (act) {
        case Act::rename:
            made.title = QStringLiteral("Titel vom %1").arg(QLatin1String(who));
            document.title = *made.title;
            computer.update(document);
            break;
        case Act::edit:
            made.notes = QStringLiteral("Notiz vom %1").arg(QLatin1String(who));
            document.notes = *made.notes;
            computer.update(document);
            break;
        case Act::replace:
            made.file = freshFile("Ersetzt");
            computer.replaceFile(id, *made.file, Sha256::hex(computer.file(id)));
            break;
        case Act::compact: {
            const QByteArray read = computer.file(id);
            made.file = freshFile("Verkleinert").left(read.size() / 2);
            computer.replaceFile(id, *made.file, Sha256::hex(read));
            break;
        }
        case Act::remove:
            computer.remove(id);
            break;
        }
        return made;
    }

    void syncs(Order order)
    {
        switch (order) {
        case Order::firstThenSecond:
            EXPECT_NO_THROW((void)first().sync());
            EXPECT_NO_THROW((void)second().sync());
            break;
        case Order::secondThenFirst:
            EXPECT_NO_THROW((void)second().sync());
            EXPECT_NO_THROW((void)first().sync());
            break;
        case Order::atOnce: {
            auto other = std::async(std::launch::async, [&] { EXPECT_NO_THROW((void)second().sync()); });
            EXPECT_NO_THROW((void)first().sync());
            other.get();
            break;
        }
        }
        for (int round = 0; round < 2; ++round) {
            for (Vault* computer : { &first(), &second() })
                EXPECT_NO_THROW((void)computer->sync());
        }
        EXPECT_NO_THROW((void)third().sync());
    }

    void run(Start start, Act byFirst, Act bySecond, Order order)
    {
        // Every earlier run ended alike on all three.
        const qint64 before = third().documents().size();
        const QUuid id = startDocument(start);
        const Document was = first().snapshot().entries.at(id).doc;
        const QByteArray wasFile = first().file(id);
        const Made mine = act(first(), id, byFirst, "ersten");
        afterTheClockMoves();
        const Made theirs = act(second(), id, bySecond, "zweiten");
        syncs(order);

        const bool removed = byFirst == Act::remove || bySecond == Act::remove;
        for (Vault* computer : { &first(), &second(), &third() }) {
            SCOPED_TRACE("computer " + std::to_string(computer == &first() ? 1 : computer == &second() ? 2 : 3));
            EXPECT_EQ(computer->pendingChanges(), 0);
            // Nothing else came in, under this id or the next.
            EXPECT_EQ(computer->documents().size(), before + (removed ? 0 : 1));
            if (removed) {
                EXPECT_FALSE(computer->holds(id));
                continue;
            }
            ASSERT_TRUE(computer->holds(id));
            const Document now = computer->snapshot().entries.at(id).doc;
            EXPECT_EQ(now.title, theirs.title.value_or(mine.title.value_or(was.title)));
            EXPECT_EQ(now.notes, theirs.notes.value_or(mine.notes.value_or(was.notes)));
            const QByteArray file = computer->file(id);
            EXPECT_EQ(now.fileSize, file.size());
            EXPECT_EQ(now.contentHash, Sha256::hex(file));
            if (changesFile(byFirst) && changesFile(bySecond))
                EXPECT_TRUE(file == *mine.file || file == *theirs.file);
            else
                EXPECT_EQ(file, theirs.file.value_or(mine.file.value_or(wasFile)));
            EXPECT_EQ(now, first().snapshot().entries.at(id).doc);
        }
    }

    ServerProcess m_server;
    const QUrl m_url { m_server.baseUrl() };
    TestAccount m_account;
    QTemporaryDir m_roots;
    std::array<std::unique_ptr<Vault>, 3> m_computers;
    int m_made = 0;
};

std::string rowName(const ::testing::TestParamInfo<std::tuple<Start, Order, Act>>& info)
{
    const Start start = std::get<0>(info.param);
    const Order order = std::get<1>(info.param);
    const Act byFirst = std::get<2>(info.param);
    const std::string started = start == Start::shared ? "shared" : "importedOnBoth";
    const std::string ordered = order == Order::firstThenSecond ? "firstSyncsFirst"
        : order == Order::secondThenFirst                       ? "secondSyncsFirst"
                                                                : "syncingAtOnce";
    return started + "_" + nameOf(byFirst) + "OnTheFirst_" + ordered;
}

constexpr Act acts[] = { Act::rename, Act::edit, Act::replace, Act::compact, Act::remove };

TEST_P(TwoComputersChangeOneDocument, keepEveryChangeThatNothingLaterOverrode)
{
    const Start start = std::get<0>(GetParam());
    const Order order = std::get<1>(GetParam());
    const Act byFirst = std::get<2>(GetParam());
    const int times = order == Order::atOnce ? 20 : 1;
    for (int time = 0; time < times && !HasFailure(); ++time) {
        for (const Act bySecond : acts) {
            SCOPED_TRACE(std::string(nameOf(bySecond)) + " on the second, run " + std::to_string(time));
            run(start, byFirst, bySecond, order);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TwoComputersChangeOneDocument,
    ::testing::Combine(::testing::Values(Start::shared, Start::importedOnBoth),
        ::testing::Values(Order::firstThenSecond, Order::secondThenFirst, Order::atOnce), ::testing::ValuesIn(acts)),
    rowName);

} // namespace

namespace {

// Computers of one account against the real server, each with a clock of
// its own that the test sets; unless the server is started with arguments of
// the test's, the server's clock, as its listings tell it, is the time it is.
template <size_t count>
class Computers : public ::testing::Test {
protected:
    Computers()
        : m_server({ QStringLiteral("--public-url"), m_proxy.url().toString() })
        , m_url(m_proxy.url())
    {
    }

    explicit Computers(const QStringList& serverArguments)
        : m_server(serverArguments)
        , m_url(m_server.baseUrl())
    {
    }

    void SetUp() override
    {
        m_proxy.setTargetPort(m_server.port());
        m_proxy.setAfterForward([this](ForwardingProxy::Exchange& exchange) {
            if (exchange.method != "GET" || exchange.path != "/api/v1/items" || exchange.status != 200)
                return;
            nlohmann::json page = nlohmann::json::parse(exchange.body);
            page["serverTime"] = m_now.load();
            exchange.body = page.dump();
        });
        m_signIn = registerOn(m_account, m_url);
        for (size_t index = 0; index < m_computers.size(); ++index) {
            m_tokens[index] = m_signIn();
            open(index);
        }
    }

    // The computer's vault, opened (again) on its folder.
    void open(size_t index)
    {
        m_computers[index].reset();
        m_computers[index] = m_account.open(m_roots.filePath(QString::number(index)), m_url, m_tokens[index]);
        m_computers[index]->setClock([this, index] { return now().addMSecs(m_ahead[index]); });
        m_computers[index]->setPause([this](std::chrono::milliseconds) { ++m_pauses; });
    }

    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(m_now, Qt::UTC); }
    void advance(qint64 seconds) { m_now += seconds * 1000; }

    // A minute apart, the earlier computer changes the title and the tags,
    // then the later one the title.
    void titledEarlierThenLater(Vault& earlier, Vault& later, const QUuid& id)
    {
        advance(60);
        Document early = held(earlier, id);
        early.title = QStringLiteral("früher");
        early.tags = QStringList { QStringLiteral("früh") };
        earlier.update(early);
        advance(60);
        Document late = held(later, id);
        late.title = QStringLiteral("später");
        later.update(late);
    }

    Document held(Vault& computer, const QUuid& id) { return computer.snapshot().entries.at(id).doc; }

    // The document as computer `index` holds it, given a title of that
    // computer's a step after the last change.
    Document retitled(size_t index, const QUuid& id)
    {
        advance(m_step);
        Document changed = held(*m_computers[index], id);
        changed.title = QStringLiteral("Titel vom %1.").arg(index + 1);
        return changed;
    }

    void syncAll()
    {
        for (auto& computer : m_computers)
            EXPECT_NO_THROW((void)computer->sync());
    }

    // Each computer's own documents, alike on all, with nothing left to send.
    void expectAlike()
    {
        for (auto& computer : m_computers) {
            EXPECT_EQ(computer->pendingChanges(), 0);
            EXPECT_EQ(computer->snapshot().entries, m_computers[0]->snapshot().entries);
        }
    }

    ForwardingProxy m_proxy;
    ServerProcess m_server;
    const QUrl m_url;
    TestAccount m_account;
    QTemporaryDir m_roots;
    std::function<QString()> m_signIn;
    std::array<QString, count> m_tokens;
    std::array<std::unique_ptr<Vault>, count> m_computers;
    // The time it is (milliseconds since 1970), and how far each computer's
    // clock is ahead of it.
    std::atomic<qint64> m_now = utc(2025, 6, 2, 9).toMSecsSinceEpoch();
    std::array<qint64, count> m_ahead {};
    std::atomic<int> m_pauses = 0;
    // Seconds between changes: a minute where the server tells the test's
    // time. A server that tells its own sees the test's time stand still,
    // and steps that add up to more than a clock may be ahead of it would
    // make the later changes count as made at its time.
    qint64 m_step = 60;
};

using ThreeComputers = Computers<3>;

} // namespace

// All three change one document and add one of their own, then sync at the
// same moment: each sync ends without an error (a conflict goes again over
// the fresh state), and all three hold every change, the later of two on one
// field.
TEST_F(ThreeComputers, syncingAtOnceSettleWithoutAnError)
{
    for (int run = 0; run < 20 && !HasFailure(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const Document shared = m_computers[0]->add(makeDocument(QStringLiteral("gemeinsam %1").arg(run)), "x");
        syncAll();
        std::vector<QUuid> own;
        for (size_t index = 0; index < m_computers.size(); ++index) {
            Vault& computer = *m_computers[index];
            Document changed = retitled(index, shared.id);
            if (index == 0)
                changed.notes = QStringLiteral("Notiz vom ersten");
            if (index == 1)
                changed.tags = QStringList { QStringLiteral("zweiter") };
            if (index == 2)
                changed.issuer = QStringLiteral("vom dritten");
            computer.update(changed);
            own.push_back(computer.add(makeDocument(QStringLiteral("eigenes %1").arg(index)),
                QByteArray("eigene Datei ") + QByteArray::number(run * 3 + int(index))).id);
        }
        std::vector<std::future<void>> syncs;
        for (auto& computer : m_computers)
            syncs.push_back(std::async(std::launch::async, [&] { EXPECT_NO_THROW((void)computer->sync()); }));
        for (auto& sync : syncs)
            sync.get();
        syncAll();
        syncAll();
        expectAlike();
        const Document now = held(*m_computers[0], shared.id);
        EXPECT_EQ(now.title, QStringLiteral("Titel vom 3."));
        EXPECT_EQ(now.notes, QStringLiteral("Notiz vom ersten"));
        EXPECT_EQ(now.tags, QStringList { QStringLiteral("zweiter") });
        EXPECT_EQ(now.issuer, QStringLiteral("vom dritten"));
        for (const QUuid& id : own)
            EXPECT_TRUE(m_computers[0]->holds(id));
    }
}

namespace {

// A household's computers, on a server with a few places more than a crowd
// of one address can hold (128 by default), so that a crowd there fills it.
class AHousehold : public Computers<householdComputers> {
protected:
    static constexpr int crowd = 128;

    AHousehold()
        : Computers({ QStringLiteral("--max-connections"), QString::number(crowd + 32), QStringLiteral("--head-timeout"),
              QStringLiteral("3600") })
    {
        m_step = 1;
    }
};

} // namespace

// A household: its computers, of one account, behind one address (here all
// on 127.0.0.1), each with more documents to send than its sync sends at
// once, so that the server meets all that they send together; and one
// document changed on each. They sync at once, alone on the server and
// beside a crowd of one address that holds every place but a few: every sync
// ends without an error, alone without the server turning a request away,
// beside the crowd by taking the places the crowd holds over its share; and
// afterwards every computer holds every document, with the latest title.
TEST_F(AHousehold, syncsAtOnceWithoutAnErrorAloneOrBesideACrowd)
{
    for (const bool crowded : { false, true }) {
        SCOPED_TRACE(crowded ? "beside a crowd" : "alone");
        std::vector<int> heads;
        // Each with the first line of a head sent, waiting.
        for (int i = 0; crowded && i < crowd; ++i) {
            heads.push_back(connectFrom("127.0.0.9", m_server.port(), 120));
            ASSERT_TRUE(sendAll(heads.back(), "GET /api/v1/server HTTP/1.1\r\n"));
        }
        const Document shared = m_computers[0]->add(makeDocument(QStringLiteral("gemeinsam")), "x");
        syncAll();
        std::vector<QUuid> own;
        for (size_t index = 0; index < m_computers.size(); ++index) {
            Vault& computer = *m_computers[index];
            computer.update(retitled(index, shared.id));
            for (size_t document = 0; document < requestsAtOnce + 4; ++document) {
                own.push_back(computer.add(makeDocument(QStringLiteral("eigenes %1/%2").arg(index).arg(document)),
                    QByteArray("Datei ") + QByteArray::number(qulonglong(crowded * 10000 + index * 100 + document))).id);
            }
        }
        const qsizetype logged = m_server.log().size();
        std::vector<std::future<void>> syncs;
        for (auto& computer : m_computers)
            syncs.push_back(std::async(std::launch::async, [&] { EXPECT_NO_THROW((void)computer->sync()); }));
        for (auto& sync : syncs)
            sync.get();
        const QString log = m_server.log().mid(logged);
        if (!crowded)
            EXPECT_FALSE(log.contains(QStringLiteral(" 429\n")) || log.contains(QStringLiteral(" 503\n"))) << log.toStdString();
        syncAll();
        syncAll();
        expectAlike();
        EXPECT_EQ(held(*m_computers[0], shared.id).title, QStringLiteral("Titel vom %1.").arg(m_computers.size()));
        for (const QUuid& id : own)
            EXPECT_TRUE(m_computers[0]->holds(id));
        int told = 0;
        for (const int fd : heads) {
            char answer[13] = {};
            told += ::recv(fd, answer, 12, MSG_DONTWAIT) == 12 && std::string(answer) == "HTTP/1.1 503" ? 1 : 0;
            ::close(fd);
        }
        if (crowded)
            EXPECT_GT(told, 0) << "the crowd gave way";
    }
}

// One computer's clock runs a day or a year ahead of the others, or behind
// them. Once the computers have seen each other's changes, a change made
// later is stamped later wherever it is made: of two changes of one field
// made after that, the later one stays on every computer, in every order of
// their syncs, and a change of another field stays beside it.
TEST_F(ThreeComputers, aClockAheadOrBehindDoesNotDecideWhichChangeIsLater)
{
    constexpr qint64 day = 24LL * 3600 * 1000;
    enum class Order { firstThenSecond, secondThenFirst, atOnce };
    for (const qint64 skew : { day, 365 * day, -day, -365 * day }) {
        for (const size_t skewed : { size_t(0), size_t(1) }) {
            for (const bool skewedIsLater : { false, true }) {
                for (const Order order : { Order::firstThenSecond, Order::secondThenFirst, Order::atOnce }) {
                    SCOPED_TRACE("clock of computer " + std::to_string(skewed + 1) + " off by "
                        + std::to_string(skew / day) + " days, " + (skewedIsLater ? "its" : "the other's")
                        + " change later, order " + std::to_string(int(order)));
                    m_ahead = {};
                    m_ahead[skewed] = skew;
                    Vault& first = *m_computers[0];
                    Vault& second = *m_computers[1];
                    const Document doc = first.add(makeDocument(QStringLiteral("Ausgang")), "x");
                    // Each sees the other's clock in a change of the other's.
                    first.sync();
                    for (Vault* computer : { &second, &first }) {
                        computer->sync();
                        Document noted = held(*computer, doc.id);
                        noted.notes += QStringLiteral("gesehen. ");
                        computer->update(noted);
                        computer->sync();
                    }
                    second.sync();

                    Vault& earlier = *m_computers[skewedIsLater ? 1 - skewed : skewed];
                    Vault& later = *m_computers[skewedIsLater ? skewed : 1 - skewed];
                    titledEarlierThenLater(earlier, later, doc.id);
                    EXPECT_GT(held(later, doc.id).modifiedAt, held(earlier, doc.id).modifiedAt);

                    switch (order) {
                    case Order::firstThenSecond:
                        first.sync();
                        second.sync();
                        break;
                    case Order::secondThenFirst:
                        second.sync();
                        first.sync();
                        break;
                    case Order::atOnce: {
                        auto other = std::async(std::launch::async, [&] { EXPECT_NO_THROW((void)second.sync()); });
                        EXPECT_NO_THROW((void)first.sync());
                        other.get();
                        break;
                    }
                    }
                    syncAll();
                    syncAll();
                    expectAlike();
                    const Document now = held(*m_computers[2], doc.id);
                    EXPECT_EQ(now.title, QStringLiteral("später"));
                    EXPECT_EQ(now.tags, QStringList { QStringLiteral("früh") });
                    EXPECT_EQ(now.notes, QStringLiteral("gesehen. gesehen. "));
                    advance(3600);
                }
            }
        }
    }
}

// The third computer's clock goes wrong in one way or another while the first
// two keep the right time. Whatever it stamped, of two later changes of one
// field on the first two, the later one stays on all three, in either order
// of their syncs; every change of another field stays; no stamp is carried
// ahead of the time it is; and a clock that may be wrong stamps by the
// server's time once it has heard it.
TEST_F(ThreeComputers, theLaterChangeOfAFieldWinsWhateverAnotherClockOnceSaid)
{
    constexpr qint64 day = 24LL * 3600 * 1000;
    const qint64 toYear9999 = utc(9999, 12, 30).toMSecsSinceEpoch() - now().toMSecsSinceEpoch();
    Vault& first = *m_computers[0];
    Vault& second = *m_computers[1];
    Vault& third = *m_computers[2];
    const auto notesOnTheThird = [&](const QUuid& id, const QString& notes) {
        Document changed = held(third, id);
        changed.notes = notes;
        third.update(changed);
        return held(third, id).modifiedAt;
    };
    struct Row {
        const char* name;
        // What the third computer's clock does, and what it changes with it;
        // returns the stamp it gave its last change and what that should be.
        std::function<std::pair<QDateTime, QDateTime>(const QUuid& id)> third;
    };
    const std::vector<Row> rows = {
        { "a year and a day ahead from the start",
            [&](const QUuid& id) {
                m_ahead[2] = 366 * day;
                third.sync();
                return std::pair { notesOnTheThird(id, QStringLiteral("vom dritten")), now() };
            } },
        { "set a year and a day ahead while offline",
            [&](const QUuid& id) {
                third.sync();
                m_ahead[2] = 366 * day;
                advance(1);
                return std::pair { notesOnTheThird(id, QStringLiteral("vom dritten")), now().addMSecs(366 * day) };
            } },
        { "set right later",
            [&](const QUuid& id) {
                m_ahead[2] = 366 * day;
                third.sync();
                (void)notesOnTheThird(id, QStringLiteral("noch falsch"));
                third.sync();
                m_ahead[2] = 0;
                advance(1);
                third.sync();
                advance(1);
                return std::pair { notesOnTheThird(id, QStringLiteral("vom dritten")), now() };
            } },
        { "set back a day",
            [&](const QUuid& id) {
                third.sync();
                (void)notesOnTheThird(id, QStringLiteral("vorher"));
                third.sync();
                m_ahead[2] = -day;
                advance(1);
                third.sync();
                advance(1);
                return std::pair { notesOnTheThird(id, QStringLiteral("vom dritten")), now() };
            } },
        { "at the year 9999",
            [&](const QUuid& id) {
                m_ahead[2] = toYear9999;
                third.sync();
                const QDateTime its = now().addMSecs(toYear9999);
                const Document made = third.add(makeDocument(QStringLiteral("vom Jahr 9999"), its), "9999");
                EXPECT_EQ(made.modifiedAt, now());
                EXPECT_EQ(made.createdAt, its);
                advance(1);
                return std::pair { notesOnTheThird(id, QStringLiteral("vom dritten")), now() };
            } },
    };
    for (const Row& row : rows) {
        for (const bool laterSyncsFirst : { false, true }) {
            SCOPED_TRACE(std::string(row.name) + (laterSyncsFirst ? ", the later change sent first" : ""));
            m_ahead = {};
            const qint64 documentsBefore = first.documents().size();
            const Document doc = first.add(makeDocument(QStringLiteral("Ausgang")), "x");
            syncAll();
            const auto [stamped, expected] = row.third(doc.id);
            EXPECT_EQ(stamped, expected);
            third.sync();
            // The first hears of the third's change; the second does not
            // before its own.
            first.sync();
            titledEarlierThenLater(first, second, doc.id);
            EXPECT_EQ(held(first, doc.id).modifiedAt, now().addSecs(-60));
            EXPECT_EQ(held(second, doc.id).modifiedAt, now());

            for (Vault* computer : laterSyncsFirst ? std::array { &second, &first } : std::array { &first, &second })
                EXPECT_NO_THROW((void)computer->sync());
            m_ahead = {};
            syncAll();
            syncAll();
            expectAlike();
            const Document agreed = held(third, doc.id);
            EXPECT_EQ(agreed.title, QStringLiteral("später"));
            EXPECT_EQ(agreed.tags, QStringList { QStringLiteral("früh") });
            EXPECT_EQ(agreed.notes, QStringLiteral("vom dritten"));
            EXPECT_EQ(agreed.modifiedAt, now());
            EXPECT_EQ(third.documents().size(), documentsBefore + (std::string(row.name) == "at the year 9999" ? 2 : 1));
            for (const Document& any : third.documents())
                EXPECT_LE(any.modifiedAt, now()) << any.title.toStdString();
            advance(3600);
        }
    }
}

// A document stamped at the last date the stored forms read, or past it as
// an earlier version could send it, comes from another computer's sync or
// from a backup imported with the recovery key. Every computer takes it,
// opens again with it held, changes it in turn and syncs: each change is
// stamped with the time it is, the last one stays everywhere, and nothing
// locks the vault or the sync.
TEST_F(ThreeComputers, aStampAtTheLastDateTheFormsReadLocksNothing)
{
    using JsonCoding::lastMilliseconds;
    struct Row {
        const char* name;
        qint64 stamp;
        bool fromBackup;
    };
    const Row rows[] = {
        { "just before the last date, sent by another computer", lastMilliseconds - 1, false },
        { "past the last date, as an earlier version sent it", lastMilliseconds + 5000, false },
        { "just before the last date, from a backup", lastMilliseconds - 1, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray file = QByteArray("Grenzfall ") + row.name;
        Document doc = makeDocument(QStringLiteral("Grenzfall"));
        doc.fileSize = file.size();
        doc.contentHash = Sha256::hex(file);
        if (row.fromBackup) {
            QTemporaryDir elsewhere;
            const auto source = m_account.open(elsewhere.filePath(QStringLiteral("quelle")));
            doc = source->add(doc, file);
            source->edit([&](Vault::LocalState& state) {
                state.entries.at(doc.id).doc.modifiedAt = QDateTime::fromMSecsSinceEpoch(row.stamp, Qt::UTC);
            });
            const QString archive = elsewhere.filePath(QStringLiteral("sicherung.kestrovalen"));
            (void)source->exportArchive(archive, [](qint64, qint64) { });
            const auto imported = m_computers[0]->importArchive(archive, m_account.recoveryKey, [](qint64, qint64) { });
            ASSERT_EQ(imported.imported, 1);
        } else {
            // Written as the earlier version wrote it, the stamp as it was.
            QByteArray plain = DocumentCoder::encode(doc);
            const QByteArray written = "\"modifiedAt\":" + QByteArray::number(doc.modifiedAt.toMSecsSinceEpoch());
            ASSERT_TRUE(plain.contains(written));
            plain.replace(written, "\"modifiedAt\":" + QByteArray::number(row.stamp));
            ServerClient client(m_url, m_signIn());
            (void)client.uploadBlob(doc.id, doc.fileKey.seal(file, doc.id));
            (void)client.putMeta(doc.id, m_account.master.sealMeta(plain, doc.id), 0);
        }
        syncAll();
        std::optional<QUuid> id;
        for (const Document& any : m_computers[0]->documents()) {
            if (any.title == doc.title && m_computers[0]->file(any.id) == file)
                id = any.id;
        }
        ASSERT_TRUE(id);
        for (size_t index = 0; index < m_computers.size(); ++index) {
            SCOPED_TRACE("computer " + std::to_string(index + 1));
            open(index);
            Vault& computer = *m_computers[index];
            ASSERT_TRUE(computer.holds(*id));
            EXPECT_EQ(held(computer, *id).modifiedAt.toMSecsSinceEpoch(), std::min(row.stamp, lastMilliseconds));
            advance(60);
            Document changed = held(computer, *id);
            changed.notes = QStringLiteral("vom %1.").arg(index + 1);
            computer.update(changed);
            EXPECT_EQ(held(computer, *id).modifiedAt, now());
            open(index);
            EXPECT_NO_THROW((void)m_computers[index]->sync());
        }
        syncAll();
        syncAll();
        expectAlike();
        const Document agreed = held(*m_computers[0], *id);
        EXPECT_EQ(agreed.notes, QStringLiteral("vom 3."));
        EXPECT_EQ(agreed.modifiedAt, now());
        advance(3600);
    }
}
