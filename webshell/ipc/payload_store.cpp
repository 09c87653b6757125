/*
 * Matches payloads with the calls that claim them, whichever side comes first. A payload that
 * arrives early is kept in a map, with a queue of ids giving the order of arrival; a claim that
 * arrives early is kept as a waiter holding its callback. The map, the queue and the byte total
 * describe the same payloads and must change together. Ids of payloads that were lost go into a
 * bounded list with the reason, so a later claim fails at once. Time moves only through the values
 * passed in, so waits end only when expire() runs.
 */
#include "webshell/ipc/payload_store.h"

#include <algorithm>

namespace webshell::detail {

namespace {

// The drop list stores bare pointers to these texts, so a reason must outlive the store, as
// literals do.
constexpr const char* kCrowded = "the call's payload was dropped: too many calls were waiting";
constexpr const char* kLate = "the call's payload was dropped: the call came too late";
constexpr const char* kTooLarge = "the call's payload is larger than the shell accepts";
constexpr const char* kNotArrived = "the call's payload did not reach the shell";
constexpr const char* kTooManyWaiting = "too many calls are waiting for their payloads";
constexpr const char* kDocumentGone = "the document that made the call has gone";

}  // namespace

PayloadStore::~PayloadStore() {
  fail_waiters(std::exchange(m_waiting, {}), kDocumentGone);
}

bool PayloadStore::valid_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A waiting call gets the data directly, without it being stored or counted in m_bytes.
bool PayloadStore::put(std::string id, std::string data, Clock::time_point now) {
  if (!valid_id(id) || m_entries.contains(id)) return false;
  bool fits = data.size() <= m_limits.max_bytes;
  auto waiter =
      std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Waiter& w) { return w.id == id; });
  if (waiter != m_waiting.end()) {
    // The callback is moved out and its waiter erased before it runs, so a callback that calls
    // back into the store finds consistent state and no iterator is used afterwards.
    Taker taker = std::move(waiter->taker);
    m_waiting.erase(waiter);
    if (fits)
      taker(std::move(data));
    else
      taker(make_error(kTooLarge));
    return fits;
  }
  if (!fits) {
    remember_drop(std::move(id), kTooLarge);
    return false;
  }
  // With a limit of 256 MiB, 200 held and 100 arriving, the oldest go until at most 156 remain.
  // The loop ends because the new payload fits by itself.
  while (!m_entries.empty() &&
         (m_entries.size() >= m_limits.max_calls || m_bytes + data.size() > m_limits.max_bytes))
    drop_oldest(kCrowded);
  m_bytes += data.size();
  m_order.push_back(id);
  m_entries.emplace(std::move(id), Entry{std::move(data), now});
  return true;
}

void PayloadStore::refuse_oversized(std::string id) {
  if (!valid_id(id) || m_entries.contains(id)) return;
  auto waiter =
      std::find_if(m_waiting.begin(), m_waiting.end(), [&](const Waiter& w) { return w.id == id; });
  if (waiter == m_waiting.end()) {
    remember_drop(std::move(id), kTooLarge);
    return;
  }
  Taker taker = std::move(waiter->taker);
  m_waiting.erase(waiter);
  taker(make_error(kTooLarge));
}

void PayloadStore::claim(std::string_view id, Clock::time_point now, Taker taker) {
  if (auto found = m_entries.find(std::string(id)); found != m_entries.end()) {
    std::string data = std::move(found->second.data);
    // The size comes from the local string, since the entry's own string has just been moved from.
    m_bytes -= data.size();
    m_entries.erase(found);
    // An id left in the queue without its entry would make the lookup in expire() throw.
    std::erase(m_order, std::string(id));
    taker(std::move(data));
    return;
  }
  // Checked before waiting, otherwise a call whose payload is already lost would sit out the whole
  // wait.
  if (const char* reason = drop_reason(id)) {
    taker(make_error(reason));
    return;
  }
  if (!valid_id(id)) {
    taker(make_error(kNotArrived));
    return;
  }
  if (m_waiting.size() >= m_limits.max_waiting) {
    taker(make_error(kTooManyWaiting));
    return;
  }
  m_waiting.push_back(Waiter{std::string(id), now + m_limits.max_wait, std::move(taker)});
}

// Leaves waiters alone and records no drop reason.
void PayloadStore::discard(std::string_view id) {
  auto found = m_entries.find(std::string(id));
  if (found == m_entries.end()) return;
  m_bytes -= found->second.data.size();
  m_entries.erase(found);
  std::erase(m_order, std::string(id));
}

void PayloadStore::expire(Clock::time_point now) {
  // The queue is oldest first, so the loop can stop at the first payload still young enough. With
  // the default limit, one that arrived at 1000 ms goes at 6000 ms.
  while (!m_order.empty() && now - m_entries.at(m_order.front()).arrived >= m_limits.max_age)
    drop_oldest(kLate);
  // Expired waiters are collected first and answered after the loop, because a callback may change
  // m_waiting.
  std::vector<Waiter> over;
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    if (now >= it->until) {
      over.push_back(std::move(*it));
      it = m_waiting.erase(it);
    } else {
      ++it;
    }
  }
  fail_waiters(std::move(over), kNotArrived);
}

void PayloadStore::clear() {
  m_entries.clear();
  m_order.clear();
  m_bytes = 0;
  // Ids of a gone document are never named again.
  m_drops.clear();
  fail_waiters(std::exchange(m_waiting, {}), kDocumentGone);
}

// Needs a non-empty queue whose front id is in the map; neither is checked here.
void PayloadStore::drop_oldest(const char* reason) {
  std::string id = std::move(m_order.front());
  m_order.pop_front();
  auto found = m_entries.find(id);
  m_bytes -= found->second.data.size();
  m_entries.erase(found);
  remember_drop(std::move(id), reason);
}

void PayloadStore::remember_drop(std::string id, const char* reason) {
  // With a limit of zero, the next line would pop from an empty deque.
  if (m_limits.remembered_drops == 0) return;
  if (m_drops.size() >= m_limits.remembered_drops) m_drops.pop_front();
  m_drops.emplace_back(std::move(id), reason);
}

const char* PayloadStore::drop_reason(std::string_view id) const {
  for (const auto& [dropped, reason] : m_drops)
    if (dropped == id) return reason;
  return nullptr;
}

// Takes the list by value, so callbacks cannot disturb the loop by adding new waiters to the
// store.
void PayloadStore::fail_waiters(std::vector<Waiter> waiters, const std::string& text) {
  for (auto& waiter : waiters) waiter.taker(make_error(text));
}

}  // namespace webshell::detail
