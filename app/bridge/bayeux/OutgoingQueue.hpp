#pragma once

// Messages that wait to be written to a page, in order, with the bytes they hold counted as
// they come and go: whatever takes them out (a frame by its budget, a long-polling answer by
// its positions, a written frame, the stop's drop) keeps the count, so that "queued bytes"
// means one thing, everything the queue holds. A page's session keeps two (what waits, and with
// acknowledgements what the page has not confirmed), its connection one (replies to messages of
// no session and the frame being written). The io_context thread only.

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "bridge/bayeux/Outgoing.hpp"

namespace orlix::bridge {

class OutgoingQueue {
  public:
    using Items = std::deque<Outgoing>;

    OutgoingQueue() = default;
    explicit OutgoingQueue(Items items);

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    // The bytes of every message it holds.
    std::size_t bytes() const { return bytes_; }
    const Outgoing& operator[](std::size_t position) const { return items_[position]; }
    Items::const_iterator begin() const { return items_.begin(); }
    Items::const_iterator end() const { return items_.end(); }

    void push(Outgoing item);
    // Moves every message of `items` to the end, in order.
    void append(OutgoingQueue items);

    // Moves whole messages from the front to the end of `into` until at least `budget` bytes
    // have moved, and on while `holdsNext(message)` says the message just moved must not be
    // parted from the next one (an acknowledged page's batch), or until none is left. Returns
    // the bytes moved.
    std::size_t takeByBudget(OutgoingQueue& into, std::size_t budget,
                             const std::function<bool(const Outgoing&)>& holdsNext);
    // Moves the messages at `positions` (ascending) to the end of `into`, in order; the others
    // keep theirs. Returns the bytes moved.
    std::size_t takeAt(OutgoingQueue& into, const std::vector<std::size_t>& positions);
    // The first `count` messages leave (written, or confirmed by the page).
    void dropFront(std::size_t count);
    // From `position` on, the messages that are not the page's own leave (the stop's grace is
    // over; ahead of it: the frame being written).
    void dropAllButOwn(std::size_t position);
    // The messages for which `leaves(message)` holds leave; the others keep their order.
    void dropIf(const std::function<bool(const Outgoing&)>& leaves);
    // Reorders the messages between `first` and `last` (positions) so that the page's own come
    // first, each group in its order.
    void putOwnFirst(std::size_t first, std::size_t last);
    // Every message, in order; the queue is then empty.
    Items takeAll();

  private:
    Items items_;
    std::size_t bytes_ = 0;
};

}  // namespace orlix::bridge
