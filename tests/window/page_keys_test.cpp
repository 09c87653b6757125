/*
 * Checks page_key_action against a table of key values and modifier states, with the expected
 * PageAction beside each pair. The function takes plain values, so no window or key event has to
 * exist. Accepted shortcuts stand next to near misses, such as the same key without Ctrl or with
 * Alt or Super added, so a looser match fails as surely as a missing one.
 */
#include "webshell/window/page_keys.h"

#include <gtest/gtest.h>

namespace {

using webshell::detail::page_key_action;
using webshell::detail::PageAction;

TEST(PageKeys, BrowserKeysAndNothingElse) {
  constexpr auto kNone = static_cast<GdkModifierType>(0);
  constexpr auto kCtrl = GDK_CONTROL_MASK;
  constexpr auto kShift = GDK_SHIFT_MASK;
  // In C++ the OR of two enumerators is an int, hence the cast back.
  const auto kCtrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const auto kCtrlAlt = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK);
  const auto kCtrlSuper = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD4_MASK);
  // Num Lock and Caps Lock change nothing.
  const auto kCtrlLocks =
      static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD2_MASK | GDK_LOCK_MASK);
  struct Row {
    guint keyval;
    GdkModifierType modifiers;
    PageAction action;
    const char* what;
  };
  // Caps Lock turns r into R while Shift is up, so the letter's case cannot decide: R with Ctrl
  // and the locks is a plain Reload, and R with the Shift bit set bypasses the cache.
  const Row rows[] = {
      {GDK_KEY_F5, kNone, PageAction::Reload, "F5"},
      {GDK_KEY_F5, kShift, PageAction::ReloadBypassingCache, "Shift+F5"},
      {GDK_KEY_F5, kCtrl, PageAction::ReloadBypassingCache, "Ctrl+F5"},
      {GDK_KEY_r, kCtrl, PageAction::Reload, "Ctrl+R"},
      {GDK_KEY_R, kCtrlLocks, PageAction::Reload, "Ctrl+R, Caps Lock"},
      {GDK_KEY_R, kCtrlShift, PageAction::ReloadBypassingCache, "Ctrl+Shift+R"},
      {GDK_KEY_r, kNone, PageAction::None, "R alone"},
      {GDK_KEY_r, kCtrlAlt, PageAction::None, "Ctrl+Alt+R"},
      {GDK_KEY_F5, kCtrlAlt, PageAction::None, "Ctrl+Alt+F5"},
      {GDK_KEY_plus, kCtrlShift, PageAction::ZoomIn, "Ctrl+plus"},
      {GDK_KEY_equal, kCtrl, PageAction::ZoomIn, "Ctrl+="},
      {GDK_KEY_KP_Add, kCtrl, PageAction::ZoomIn, "Ctrl+keypad plus"},
      {GDK_KEY_KP_Add, kCtrlLocks, PageAction::ZoomIn, "Ctrl+keypad plus, Num Lock"},
      {GDK_KEY_plus, kNone, PageAction::None, "plus alone"},
      {GDK_KEY_plus, kCtrlSuper, PageAction::None, "Ctrl+Super+plus"},
      {GDK_KEY_minus, kCtrl, PageAction::ZoomOut, "Ctrl+minus"},
      {GDK_KEY_KP_Subtract, kCtrl, PageAction::ZoomOut, "Ctrl+keypad minus"},
      {GDK_KEY_minus, kNone, PageAction::None, "minus alone"},
      {GDK_KEY_0, kCtrl, PageAction::ZoomReset, "Ctrl+0"},
      {GDK_KEY_KP_0, kCtrl, PageAction::ZoomReset, "Ctrl+keypad 0"},
      {GDK_KEY_0, kNone, PageAction::None, "0 alone"},
      {GDK_KEY_1, kCtrl, PageAction::None, "Ctrl+1"},
      {GDK_KEY_c, kCtrl, PageAction::None, "Ctrl+C"},
      {GDK_KEY_F4, kNone, PageAction::None, "F4"},
  };
  // All rows fail on the same source line, so the label tells which one it was.
  for (const Row& row : rows)
    EXPECT_EQ(row.action, page_key_action(row.keyval, row.modifiers)) << row.what;
}

}  // namespace
