/*
 * Checks how a navigation is matched to what a frame announced. told() keeps a kind and an
 * address, and take() looks for a navigation type and address among them and uses up the one it
 * finds, so told() has to come first.
 */
#include "webshell/window/frame_links.h"

#include <gtest/gtest.h>

namespace {

using webshell::detail::FrameLinks;

constexpr auto kLink = WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
constexpr auto kForm = WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;

TEST(FrameLinks, WhatAFrameToldIsItsOwnOnce) {
  FrameLinks frames;
  EXPECT_FALSE(frames.take("https://elsewhere.test/a", kLink)) << "nothing told";
  frames.told("link", "https://elsewhere.test/a");
  EXPECT_FALSE(frames.take("https://elsewhere.test/a", kForm)) << "a form is not the link";
  EXPECT_FALSE(frames.take("https://elsewhere.test/a?x", kLink)) << "another address";
  // The refused attempts above must leave the announcement in place, or this one would fail.
  EXPECT_TRUE(frames.take("https://elsewhere.test/a", kLink));
  EXPECT_FALSE(frames.take("https://elsewhere.test/a", kLink)) << "told once, taken once";
}

TEST(FrameLinks, AFormSentByGetAddsItsQuery) {
  FrameLinks frames;
  frames.told("form", "https://elsewhere.test/search?old=1");
  EXPECT_FALSE(frames.take("https://elsewhere.test/other?q=x", kForm));
  // Sending by GET replaces the query, so for a form the part before the question mark decides:
  // /search matches although "old=1" became "q=ledger".
  EXPECT_TRUE(frames.take("https://elsewhere.test/search?q=ledger", kForm));
  frames.told("form", "https://elsewhere.test/post");
  EXPECT_TRUE(frames.take("https://elsewhere.test/post", kForm));
}

TEST(FrameLinks, OnlyLinksAndFormsAreTold) {
  FrameLinks frames;
  frames.told("script", "https://elsewhere.test/a");
  frames.told("", "https://elsewhere.test/a");
  EXPECT_FALSE(frames.take("https://elsewhere.test/a", kLink));
  EXPECT_FALSE(frames.take("https://elsewhere.test/a", kForm));
}

TEST(FrameLinks, SeveralAtOnceEachTakenByItsOwn) {
  FrameLinks frames;
  frames.told("link", "https://one.test/");
  frames.told("link", "https://two.test/");
  // Taken in the other order, so a later announcement must not replace an earlier one.
  EXPECT_TRUE(frames.take("https://two.test/", kLink));
  EXPECT_TRUE(frames.take("https://one.test/", kLink));
  EXPECT_FALSE(frames.take("https://one.test/", kLink));
}

}  // namespace
