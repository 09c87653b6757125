#pragma once

// The payloads that one web view's documents have posted for their command
// calls, each waiting for the one call that names its id. Any frame of the
// page can post, hostile ones included, so what is kept is bounded by count
// and by bytes, kept for a few seconds at most and forgotten with the
// document. A call that names an id not yet here waits for it briefly.
// Pure logic: the caller supplies the time and runs expire() now and then.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "webshell/core/result.h"

namespace webshell::detail {

struct PayloadLimits {
  std::size_t max_calls = 64;
  std::size_t max_bytes = std::size_t{256} << 20;
  // How long a payload waits for its call, and a call for its payload.
  std::chrono::milliseconds max_age{5000};
  std::chrono::milliseconds max_wait{2000};
  std::size_t max_waiting = 64;
  // Ids dropped lately, so that their calls learn why at once.
  std::size_t remembered_drops = 256;
};

class PayloadStore {
 public:
  using Clock = std::chrono::steady_clock;
  // Gets the payload's bytes, or the error text for the call.
  using Taker = std::function<void(Result<std::string>)>;

  explicit PayloadStore(PayloadLimits limits = {}) : m_limits(limits) {}
  PayloadStore(const PayloadStore&) = delete;
  PayloadStore& operator=(const PayloadStore&) = delete;
  // Calls still waiting are answered: the web view has gone.
  ~PayloadStore();

  // An id is 32 lowercase hexadecimal digits (128 bits).
  static bool valid_id(std::string_view id);

  // Keeps a payload for the call that will name `id`, or hands it to that
  // call if it is waiting. The oldest payloads make room when the bounds are
  // reached; a payload over the byte bound by itself, a malformed id or an id
  // already here is refused (false). The first payload of an id stands.
  bool put(std::string id, std::string data, Clock::time_point now);

  // Notes that the payload of `id` was over the byte bound (and so never
  // copied): its call is told so.
  void refuse_oversized(std::string id);

  // Gives the payload of `id` to `taker`, at once when it is here or known
  // to be lost, otherwise when it arrives or at the latest when the wait ends.
  void claim(std::string_view id, Clock::time_point now, Taker taker);

  // Forgets the payload of `id`, if any (its call was refused).
  void discard(std::string_view id);

  // Drops payloads and ends waits that are over their time.
  void expire(Clock::time_point now);

  // The document has gone: every payload is dropped, every waiting call fails.
  void clear();

  const PayloadLimits& limits() const { return m_limits; }
  bool empty() const { return m_entries.empty() && m_waiting.empty(); }
  std::size_t count() const { return m_entries.size(); }
  std::size_t bytes() const { return m_bytes; }
  std::size_t waiting() const { return m_waiting.size(); }

 private:
  struct Entry {
    std::string data;
    Clock::time_point arrived;
  };
  struct Waiter {
    std::string id;
    Clock::time_point until;
    Taker taker;
  };

  void drop_oldest(const char* reason);
  void remember_drop(std::string id, const char* reason);
  const char* drop_reason(std::string_view id) const;
  void fail_waiters(std::vector<Waiter> waiters, const std::string& text);

  PayloadLimits m_limits;
  std::unordered_map<std::string, Entry> m_entries;
  std::deque<std::string> m_order;  // ids by arrival, oldest first
  std::size_t m_bytes = 0;
  std::vector<Waiter> m_waiting;
  std::deque<std::pair<std::string, const char*>> m_drops;
};

}  // namespace webshell::detail
