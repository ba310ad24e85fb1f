#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kestrovalen::server {

// Storage promised to uploads under way, by account. An upload reserves its
// length once its head is in, before a byte of its body is read, so that
// uploads of one account running at once cannot together pass its quota.
//
// While it runs, an upload's file lies on the disk beside the one it is to
// replace, which goes only once the upload is stored: so a reservation is
// its whole length. Only one upload of an account at a time may count on
// the bytes it replaces, so that the disk holds at most the quota and the
// one file being replaced.
class Reservations {
public:
    // Bytes held against one account until released or destroyed.
    class Held {
    public:
        ~Held() { release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        [[nodiscard]] int64_t bytes() const;
        // Gives the bytes back: the upload is stored, and counted as used,
        // or it failed. Once only; later calls do nothing.
        void release();

    private:
        friend class Reservations;
        struct State;
        Held(std::shared_ptr<State> state, std::string accountId, int64_t bytes, bool credited);

        std::shared_ptr<State> m_state;
        std::string m_accountId;
        int64_t m_bytes = 0;
        bool m_credited = false;
    };

    Reservations();

    struct Reserved {
        // Null when refused.
        std::shared_ptr<Held> held;
        // Refused only because another upload of the account counts on the
        // bytes it replaces: it fits once that one is done.
        bool waitsForCredit = false;
    };

    // Reserves `bytes` for the account when they fit into `room` beside what
    // its other uploads hold. `replacing` bytes that the upload frees once
    // stored are taken off, unless another upload of the account is counting
    // on what it replaces.
    [[nodiscard]] Reserved reserve(const std::string& accountId, int64_t bytes, int64_t room, int64_t replacing = 0);
    // What the account's uploads under way hold together.
    [[nodiscard]] int64_t held(const std::string& accountId) const;

private:
    std::shared_ptr<Held::State> m_state;
};

} // namespace kestrovalen::server
