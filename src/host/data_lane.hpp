// Session output on its way to one page. Each stream (a terminal session) keeps its
// messages in order; the streams share the page out fairly by bytes, and no more than
// a budget of them is handed to a page that acknowledges what it has handled, all
// streams together, except a message that found its stream idle (nothing waiting,
// nothing unhandled): a quiet tab's echo never waits for the page to catch up on the
// floods of the others, and a flood never passes the budget once it is under way.
// Not thread-safe: each host uses its lane on the one thread that writes to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vornik::host {

// Session output written ahead of a page that acknowledges what it has handled, while
// one stream is busy: the socket and the page's queue hold that much of a lone flood, so
// it is not held to one acknowledgement's round trip per few messages (a page on a busy
// machine takes tens of milliseconds for one; 512 KiB held a 40 MiB print to two thirds
// of the speed the host delivers at, with the page idle half the time).
inline constexpr std::size_t kPageUnackedBudget = 2048 * 1024;
// What several busy streams share out among themselves (down to the crowded budget
// below): a page behind on two floods is behind on each by less than on a lone one.
inline constexpr std::size_t kPageSharedBudget = 512 * 1024;
// What a keystroke's echo may find ahead of it in the socket and the page's queue while
// several streams are busy, all of them together: the page's own time to handle it is
// the echo's wait. Four of the pipe's messages keep the page busy while the next ones
// arrive (256 KiB here gave floods no more speed, and an echo beside them three times
// the wait). The shared budget is shared among busy streams down to this.
inline constexpr std::size_t kPageCrowdedBudget = 64 * 1024;

class DataLane {
public:
    // `acks`: the page acknowledges each message once handled; without, a message
    // counts as delivered once written (see `written`).
    // `budget`: what a lone busy stream may have unacknowledged, for its speed. With
    // several busy at once they share `shared_budget` (the budget when not given),
    // never less than `crowded_budget` in all: many floods together keep the queue
    // ahead of a quiet tab's echo short.
    explicit DataLane(bool acks = true, std::size_t budget = kPageUnackedBudget, std::size_t crowded_budget = 0,
                      std::size_t shared_budget = 0)
        : m_acks(acks),
          m_budget(budget),
          m_crowded_budget(crowded_budget ? crowded_budget : budget),
          m_shared_budget(shared_budget ? shared_budget : budget) {}

    void set_acks(bool acks) { m_acks = acks; }
    bool acks() const { return m_acks; }

    // Queues a message of `stream`; `delivery` is let go once the page has it.
    // `binary`: the host writes it as a binary message (the page's raw-text form).
    void push(const std::string& stream, std::string data, std::shared_ptr<void> delivery, bool binary = false);

    struct Next {
        std::string data;
        std::uint64_t key = 0;  // what `acknowledge_key` takes
        bool binary = false;
    };
    // The next message to hand to the page, if the budget lets one go now.
    std::optional<Next> next();

    // The message handed out last has been written (a page without acknowledgements
    // has it now).
    void written() { m_current.reset(); }

    // The page handled `n` more messages, oldest first.
    void acknowledge(std::size_t n);
    // The page handled the message of `key` (acknowledgements out of order are kept
    // apart by their keys).
    void acknowledge_key(std::uint64_t key);

    // Lets every message go (the page is gone).
    void clear();

    bool waiting() const { return !m_streams.empty(); }
    std::size_t unacked_bytes() const { return m_unacked_bytes; }
    std::size_t unacked_messages() const { return m_unacked.size(); }

private:
    struct Item {
        std::string data;
        std::shared_ptr<void> delivery;
        std::uint64_t start = 0;  // virtual start time
        bool quiet = false;       // its stream had nothing waiting or unhandled when it came
        bool binary = false;
    };
    struct StreamQueue {
        std::deque<Item> items;  // never empty while the stream is in `m_streams`
        std::uint64_t finish = 0;
    };
    struct Unacked {
        std::uint64_t key = 0;
        std::string stream;
        std::size_t bytes = 0;
        std::shared_ptr<void> delivery;
    };

    bool may_write(const Item& head) const;
    std::size_t budget_now() const;
    void release(std::deque<Unacked>::iterator it);

    bool m_acks;
    std::size_t m_budget;
    std::size_t m_crowded_budget;
    std::size_t m_shared_budget;
    std::map<std::string, StreamQueue> m_streams;  // streams with messages waiting
    std::uint64_t m_vtime = 0;                      // start of the message handed out last
    std::deque<Unacked> m_unacked;
    std::map<std::string, std::size_t> m_stream_unacked;
    std::size_t m_unacked_bytes = 0;
    std::uint64_t m_next_key = 0;
    std::shared_ptr<void> m_current;  // without acknowledgements: the message being written
};

}  // namespace vornik::host
