/*
 * Checks which keys and mouse buttons step through the history. history_key_step() judges a key
 * value together with its modifiers, history_button_step() a button number alone, and both answer
 * None for input that has another use.
 */
#include "webshell/window/history_keys.h"

#include <gtest/gtest.h>

namespace {

using webshell::detail::history_button_step;
using webshell::detail::history_key_step;
using webshell::detail::HistoryStep;

TEST(HistoryKeys, AltArrowsAndTheBrowserKeys) {
  constexpr auto kNone = static_cast<GdkModifierType>(0);
  // Mod1 is usually Alt, and Mod4, used below, is usually Super.
  constexpr auto kAlt = GDK_MOD1_MASK;
  const auto kAltShift = static_cast<GdkModifierType>(GDK_MOD1_MASK | GDK_SHIFT_MASK);
  const auto kAltCtrl = static_cast<GdkModifierType>(GDK_MOD1_MASK | GDK_CONTROL_MASK);
  const auto kAltSuper = static_cast<GdkModifierType>(GDK_MOD1_MASK | GDK_MOD4_MASK);
  // Num Lock and Caps Lock change nothing.
  const auto kAltLocks =
      static_cast<GdkModifierType>(GDK_MOD1_MASK | GDK_MOD2_MASK | GDK_LOCK_MASK);
  struct Row {
    guint keyval;
    GdkModifierType modifiers;
    HistoryStep step;
    const char* what;
  };
  // The arrows need Alt and no other modifier except the locks, while the Back key works bare and
  // not with Ctrl. The keypad arrows have key values of their own, so they are listed apart.
  const Row rows[] = {
      {GDK_KEY_Left, kAlt, HistoryStep::Back, "Alt+Left"},
      {GDK_KEY_Right, kAlt, HistoryStep::Forward, "Alt+Right"},
      {GDK_KEY_KP_Left, kAlt, HistoryStep::Back, "Alt+keypad Left"},
      {GDK_KEY_KP_Right, kAlt, HistoryStep::Forward, "Alt+keypad Right"},
      {GDK_KEY_Left, kAltLocks, HistoryStep::Back, "Alt+Left, Num Lock and Caps Lock"},
      {GDK_KEY_Back, kNone, HistoryStep::Back, "the Back key"},
      {GDK_KEY_Forward, kNone, HistoryStep::Forward, "the Forward key"},
      {GDK_KEY_Left, kNone, HistoryStep::None, "Left alone moves in the page"},
      {GDK_KEY_Right, kNone, HistoryStep::None, "Right alone"},
      {GDK_KEY_Left, GDK_CONTROL_MASK, HistoryStep::None, "Ctrl+Left moves by words"},
      {GDK_KEY_Left, GDK_SHIFT_MASK, HistoryStep::None, "Shift+Left selects"},
      {GDK_KEY_Left, kAltShift, HistoryStep::None, "Alt+Shift+Left"},
      {GDK_KEY_Left, kAltCtrl, HistoryStep::None, "Ctrl+Alt+Left switches desktops"},
      {GDK_KEY_Right, kAltSuper, HistoryStep::None, "Alt+Super+Right"},
      {GDK_KEY_Back, GDK_CONTROL_MASK, HistoryStep::None, "Ctrl+Back"},
      {GDK_KEY_Up, kAlt, HistoryStep::None, "Alt+Up"},
      {GDK_KEY_BackSpace, kNone, HistoryStep::None, "Backspace edits, as in browsers now"},
      {GDK_KEY_BackSpace, kAlt, HistoryStep::None, "Alt+Backspace"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.step, history_key_step(row.keyval, row.modifiers)) << row.what;
}

TEST(HistoryKeys, TheMouseSideButtons) {
  // X11 numbers the side buttons 8 and 9 by convention; 4 to 7 belong to the scroll wheel, so
  // taking them too would turn scrolling into history steps.
  EXPECT_EQ(HistoryStep::Back, history_button_step(8));
  EXPECT_EQ(HistoryStep::Forward, history_button_step(9));
  for (guint button : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u})
    EXPECT_EQ(HistoryStep::None, history_button_step(button)) << button;
}

}  // namespace
