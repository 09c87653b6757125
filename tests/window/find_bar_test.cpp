/*
 * Checks, without opening a window, how the find bar reads keys and words its count.
 * find_key_action() gets a key value, the modifiers and whether the key was pressed in the bar,
 * and match_count_text() gets the count and the limit of the search.
 */
#include "webshell/window/find_bar.h"

#include <gtest/gtest.h>

namespace {

using webshell::detail::find_key_action;
using webshell::detail::FindAction;
using webshell::detail::match_count_text;

TEST(FindBar, KeysInThePageAndInTheBar) {
  constexpr auto kNone = static_cast<GdkModifierType>(0);
  constexpr auto kCtrl = GDK_CONTROL_MASK;
  constexpr auto kShift = GDK_SHIFT_MASK;
  const auto kCtrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const auto kCtrlAlt = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK);
  // Mod2 is usually Num Lock. With Caps Lock on, Ctrl+F arrives as GDK_KEY_F, so the letter's case
  // must not matter; Shift is told by its modifier, which is why the same key value with
  // kCtrlShift does nothing.
  const auto kCtrlLocks =
      static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD2_MASK | GDK_LOCK_MASK);
  struct Row {
    guint keyval;
    GdkModifierType modifiers;
    FindAction in_page;
    FindAction in_bar;
    const char* what;
  };
  const Row rows[] = {
      {GDK_KEY_f, kCtrl, FindAction::Open, FindAction::Open, "Ctrl+F"},
      {GDK_KEY_F, kCtrlLocks, FindAction::Open, FindAction::Open, "Ctrl+F, Caps Lock"},
      {GDK_KEY_f, kNone, FindAction::None, FindAction::None, "F alone is typed"},
      {GDK_KEY_F, kCtrlShift, FindAction::None, FindAction::None, "Ctrl+Shift+F"},
      {GDK_KEY_f, kCtrlAlt, FindAction::None, FindAction::None, "Ctrl+Alt+F"},
      {GDK_KEY_F3, kNone, FindAction::Next, FindAction::Next, "F3"},
      {GDK_KEY_F3, kShift, FindAction::Previous, FindAction::Previous, "Shift+F3"},
      {GDK_KEY_F3, kCtrl, FindAction::None, FindAction::None, "Ctrl+F3"},
      {GDK_KEY_Return, kNone, FindAction::None, FindAction::Next, "Enter"},
      {GDK_KEY_KP_Enter, kNone, FindAction::None, FindAction::Next, "keypad Enter"},
      {GDK_KEY_Return, kShift, FindAction::None, FindAction::Previous, "Shift+Enter"},
      {GDK_KEY_Return, kCtrl, FindAction::None, FindAction::None, "Ctrl+Enter"},
      {GDK_KEY_Escape, kNone, FindAction::None, FindAction::Close, "Escape"},
      {GDK_KEY_Escape, kShift, FindAction::None, FindAction::None, "Shift+Escape"},
      {GDK_KEY_g, kCtrl, FindAction::None, FindAction::None, "Ctrl+G is the entry's own"},
      {GDK_KEY_a, kNone, FindAction::None, FindAction::None, "a letter"},
  };
  for (const Row& row : rows) {
    // The last argument tells the page from the bar: Enter and Escape act only in the bar, since a
    // page has uses of its own for them, while Ctrl+F and F3 act in both.
    EXPECT_EQ(row.in_page, find_key_action(row.keyval, row.modifiers, false)) << row.what;
    EXPECT_EQ(row.in_bar, find_key_action(row.keyval, row.modifiers, true)) << row.what;
  }
}

TEST(FindBar, TheCountOfMatches) {
  EXPECT_EQ("No matches", match_count_text(0, 1000));
  EXPECT_EQ("1 match", match_count_text(1, 1000));
  EXPECT_EQ("2 matches", match_count_text(2, 1000));
  // A count equal to the limit is still exact; 1001 is the first that is not.
  EXPECT_EQ("1000 matches", match_count_text(1000, 1000));
  EXPECT_EQ("More than 1000 matches", match_count_text(1001, 1000));
  // What the engine reports past its limit.
  EXPECT_EQ("More than 1000 matches", match_count_text(G_MAXUINT, 1000));
}

}  // namespace
