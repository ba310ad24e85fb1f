/*
 * Books bytes against accounts while uploads run. reserve() checks the room and books the share in
 * one locked step, so two uploads cannot both pass on the same free bytes; the Held it returns
 * remembers that share, and release(), called directly or by the destructor, books it back. One
 * mutex guards the sums, the credits and the fields release() changes.
 */
#include "server/Reservations.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace kestrovalen::server {

// Shared with every reservation, which may end after the table.
struct Reservations::Held::State {
    mutable std::mutex mutex;
    // Holds positive sums only: reserve() adds no entry for 0 bytes, and release() erases one that
    // reaches 0.
    std::unordered_map<std::string, int64_t> byAccount;
    // Accounts one of whose uploads counts on the bytes it replaces.
    std::unordered_set<std::string> credited;
};

Reservations::Held::Held(std::shared_ptr<State> state, std::string accountId, int64_t bytes, bool credited)
    : m_state(std::move(state))
    , m_accountId(std::move(accountId))
    , m_bytes(bytes)
    , m_credited(credited)
{
}

int64_t Reservations::Held::bytes() const
{
    const std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_bytes;
}

void Reservations::Held::release()
{
    const std::lock_guard<std::mutex> guard(m_state->mutex);
    // Comes before the return for 0 bytes, as a credited upload may hold none. Clearing the flag
    // keeps a second call from erasing a credit that another upload has taken since.
    if (std::exchange(m_credited, false))
        m_state->credited.erase(m_accountId);
    if (m_bytes == 0)
        return;
    const auto found = m_state->byAccount.find(m_accountId);
    if (found != m_state->byAccount.end() && (found->second -= m_bytes) <= 0)
        m_state->byAccount.erase(found);
    m_bytes = 0;
}

Reservations::Reservations()
    : m_state(std::make_shared<Held::State>())
{
}

Reservations::Reserved Reservations::reserve(const std::string& accountId, int64_t bytes, int64_t room,
                                             int64_t replacing)
{
    bytes = std::max<int64_t>(0, bytes);
    replacing = std::max<int64_t>(0, replacing);
    const std::lock_guard<std::mutex> guard(m_state->mutex);
    const bool creditTaken = m_state->credited.count(accountId) > 0;
    const bool credited = replacing > 0 && !creditTaken;
    // An upload of 100 bytes replacing 80 needs 20 with the credit and 100 without; one replacing
    // 120 needs 0, not less.
    const int64_t needed = credited ? std::max<int64_t>(0, bytes - replacing) : bytes;
    const auto found = m_state->byAccount.find(accountId);
    const int64_t held = found == m_state->byAccount.end() ? 0 : found->second;
    // A room already overdrawn refuses even a need of 0. The flag tells whether the credit alone
    // was lacking: 100 bytes replacing 80, with 40 free, are refused while another upload has the
    // credit, but the 20 would fit.
    if (needed > room - held)
        return {nullptr, replacing > 0 && creditTaken && bytes - replacing <= room - held};
    if (needed > 0)
        m_state->byAccount[accountId] = held + needed;
    if (credited)
        m_state->credited.insert(accountId);
    return {std::shared_ptr<Held>(new Held(m_state, accountId, needed, credited)), false};
}

int64_t Reservations::held(const std::string& accountId) const
{
    const std::lock_guard<std::mutex> guard(m_state->mutex);
    const auto found = m_state->byAccount.find(accountId);
    return found == m_state->byAccount.end() ? 0 : found->second;
}

} // namespace kestrovalen::server
