/*
 * Exercises a store that brings payloads and the calls claiming them together by id, whichever
 * comes first. A payload put early is kept until it is claimed, dropped or expired; a claim made
 * early waits until a put, expire, clear or the store's end answers it. The time is passed in, so
 * the tests move the clock by adding seconds to one starting point and never sleep. Failures reach
 * the taker as error texts, which are compared word for word.
 */
#include "webshell/ipc/payload_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace webshell::detail {
namespace {

using namespace std::chrono_literals;
using Clock = PayloadStore::Clock;

// Pads the number with 'a' on the left to 32 characters, so id(7) is 31 times 'a' and then 7.
// Digits and 'a' are hex, which keeps the id valid; a negative number would bring in a minus sign.
std::string id(int n) {
  std::string text = std::to_string(n);
  return std::string(32 - text.size(), 'a') + text;
}

// What a claim was given, if anything yet.
struct Outcome {
  std::optional<std::string> data;
  std::optional<std::string> error;
  // Zero means the claim is still waiting; a count above one would show that it was answered
  // twice.
  int calls = 0;
  PayloadStore::Taker taker() {
    return [this](Result<std::string> result) {
      ++calls;
      if (result.ok())
        data = result.value();
      else
        error = result.error();
    };
  }
};

// Bounds low enough to reach with a few short strings. max_age limits how long a payload is kept,
// max_wait how long a claim waits.
PayloadLimits small() {
  PayloadLimits limits;
  limits.max_calls = 3;
  limits.max_bytes = 10;
  limits.max_age = 5s;
  limits.max_wait = 2s;
  limits.max_waiting = 2;
  return limits;
}

TEST(PayloadStore, IdsAre128BitsInLowercaseHex) {
  EXPECT_TRUE(PayloadStore::valid_id("0123456789abcdef0123456789abcdef"));
  // In order: empty, one digit short, one too many, upper case, a letter beyond f, and a path.
  for (const char* bad : {"", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789ABCDEF0123456789abcdef",
                          "0123456789abcdef0123456789abcdeg", "../../../../../../../../../../../"})
    EXPECT_FALSE(PayloadStore::valid_id(bad)) << bad;
}

TEST(PayloadStore, APayloadIsUsedOnceAndOnlyUnderItsId) {
  PayloadStore store(small());
  auto now = Clock::now();
  ASSERT_TRUE(store.put(id(1), "abc", now));
  // The first payload of an id stands: a second one under it is refused.
  EXPECT_FALSE(store.put(id(1), "xyz", now));
  EXPECT_FALSE(store.put("not an id", "abc", now));

  Outcome first, second;
  store.claim(id(1), now, first.taker());
  EXPECT_EQ("abc", first.data);
  EXPECT_EQ(0u, store.count());
  EXPECT_EQ(0u, store.bytes());
  // Claimed again, it is gone: the claim waits, then fails.
  store.claim(id(1), now, second.taker());
  EXPECT_EQ(0, second.calls);
  // The claim was made at now and max_wait is 2s, so it fails on reaching the limit, not only
  // after passing it.
  store.expire(now + 2s);
  EXPECT_EQ("the call's payload did not reach the shell", second.error);
  EXPECT_TRUE(store.empty());
}

TEST(PayloadStore, AClaimWaitsForAPayloadThatComesLater) {
  PayloadStore store(small());
  auto now = Clock::now();
  Outcome outcome;
  store.claim(id(7), now, outcome.taker());
  store.expire(now + 1s);
  EXPECT_EQ(0, outcome.calls);
  EXPECT_TRUE(store.put(id(7), "late", now + 1s));
  EXPECT_EQ("late", outcome.data);
  EXPECT_EQ(1, outcome.calls);
  // Handed over at once, never kept.
  EXPECT_TRUE(store.empty());
}

TEST(PayloadStore, BoundsDropTheOldestAndTheirCallsLearnWhy) {
  PayloadStore store(small());
  auto now = Clock::now();
  ASSERT_TRUE(store.put(id(1), "1234", now));
  ASSERT_TRUE(store.put(id(2), "1234", now));
  // Over the byte bound (10): the oldest makes room.
  ASSERT_TRUE(store.put(id(3), "1234", now));
  // A third payload would make 4 + 4 + 4 = 12 bytes, so id(1) goes and 8 bytes remain.
  EXPECT_EQ(2u, store.count());
  EXPECT_EQ(8u, store.bytes());
  // Over the count bound (3) with small payloads.
  ASSERT_TRUE(store.put(id(4), "1", now));
  ASSERT_TRUE(store.put(id(5), "1", now));
  // id(4) fits as the third payload with 9 bytes. id(5) would be a fourth, so id(2) goes, leaving
  // 4 + 1 + 1 = 6 bytes.
  EXPECT_EQ(3u, store.count());
  EXPECT_LE(store.bytes(), 10u);

  Outcome dropped, kept;
  store.claim(id(1), now, dropped.taker());
  // The store remembers the id of a dropped payload, so the claim fails at once with the reason
  // instead of waiting for something that will not come.
  EXPECT_EQ("the call's payload was dropped: too many calls were waiting", dropped.error);
  store.claim(id(5), now, kept.taker());
  EXPECT_EQ("1", kept.data);
}

TEST(PayloadStore, APayloadOverTheByteBoundIsRefused) {
  PayloadStore store(small());
  auto now = Clock::now();
  ASSERT_TRUE(store.put(id(1), "kept", now));
  // Eleven bytes could not fit even in an empty store, so nothing is dropped to make room.
  EXPECT_FALSE(store.put(id(2), std::string(11, 'x'), now));
  store.refuse_oversized(id(3));
  // What was there stays.
  EXPECT_EQ(1u, store.count());
  for (int n : {2, 3}) {
    Outcome outcome;
    store.claim(id(n), now, outcome.taker());
    EXPECT_EQ("the call's payload is larger than the shell accepts", outcome.error) << n;
  }
  // A call already waiting is told at once.
  Outcome waiting;
  store.claim(id(4), now, waiting.taker());
  // The put returns false and still answers the claim that was waiting for this id.
  EXPECT_FALSE(store.put(id(4), std::string(11, 'x'), now));
  EXPECT_EQ("the call's payload is larger than the shell accepts", waiting.error);
}

TEST(PayloadStore, UnclaimedPayloadsExpire) {
  PayloadStore store(small());
  auto now = Clock::now();
  ASSERT_TRUE(store.put(id(1), "old", now));
  ASSERT_TRUE(store.put(id(2), "new", now + 3s));
  store.expire(now + 4s);
  EXPECT_EQ(2u, store.count());
  // id(1) is now 5s old and has reached max_age, while id(2), put 3s later, is only 2s old.
  store.expire(now + 5s);
  EXPECT_EQ(1u, store.count());
  Outcome late, fresh;
  store.claim(id(1), now + 5s, late.taker());
  EXPECT_EQ("the call's payload was dropped: the call came too late", late.error);
  store.claim(id(2), now + 5s, fresh.taker());
  EXPECT_EQ("new", fresh.data);
}

TEST(PayloadStore, WaitingCallsAreBounded) {
  PayloadStore store(small());
  auto now = Clock::now();
  Outcome a, b, c;
  store.claim(id(1), now, a.taker());
  store.claim(id(2), now, b.taker());
  // With max_waiting at 2 the newest claim is turned away and the older ones go on waiting, the
  // reverse of what happens to payloads.
  store.claim(id(3), now, c.taker());
  EXPECT_EQ(0, a.calls);
  EXPECT_EQ(0, b.calls);
  EXPECT_EQ("too many calls are waiting for their payloads", c.error);
}

TEST(PayloadStore, ADocumentChangeDropsEverything) {
  PayloadStore store(small());
  auto now = Clock::now();
  ASSERT_TRUE(store.put(id(1), "before", now));
  store.put(id(2), std::string(11, 'x'), now);
  Outcome waiting;
  store.claim(id(3), now, waiting.taker());
  store.clear();
  EXPECT_EQ("the document that made the call has gone", waiting.error);
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(0u, store.bytes());
  // Nothing of the old document is handed to a claim of the new one.
  Outcome after;
  store.claim(id(1), now, after.taker());
  // id(1) now counts as never seen: the claim waits and later fails as one whose payload did not
  // arrive, not as one whose payload was dropped.
  EXPECT_EQ(0, after.calls);
  store.expire(now + 2s);
  EXPECT_EQ("the call's payload did not reach the shell", after.error);
}

TEST(PayloadStore, CallsStillWaitingWhenTheStoreEndsAreAnswered) {
  Outcome waiting;
  {
    // The inner block ends the store while waiting is still alive to receive the answer.
    PayloadStore store(small());
    store.claim(id(1), Clock::now(), waiting.taker());
  }
  EXPECT_EQ("the document that made the call has gone", waiting.error);
}

}  // namespace
}  // namespace webshell::detail
