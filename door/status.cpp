// The status line is drawn with the local console only and never reaches
// the caller.  StatusLineStep runs for every character and every poll but
// does screen work only when PollCount becomes 1; ShowTimeLeft recomputes
// at most every eleventh call after a change and writes the screen cells
// directly, without touching the cursor, window or colours.  The idle wakes
// for the time text only while someone can see the screen (a console
// terminal, a watcher); a watcher who attaches to a screen nobody saw gets
// the text brought up to date before its first picture.
//
// The chat is laid out in the rows below the game's text: the banner on
// row 19 and the typing from row 20 down to the window's last row, 23.  A
// new line on row 23 does not line-feed (that would scroll the game's
// screen locally while the caller's went on down): it goes back to the
// upper half, so both screens stay alike and nothing scrolls.
#include "door/status.h"

#include "door/input.h"
#include "door/output.h"
#include "door/state.h"
#include "hostfiles/dropinfo.h"
#include "platform/console/console.h"
#include "platform/console/screen.h"
#include "platform/dos/ascii.h"

namespace {

constexpr std::array<std::string_view, 6> kEmulationLabels = {".ASC", ".ASC", ".ANS", ".ANS", ".RIP", ".RIP"};
constexpr std::uint8_t kTimeColumn = 70;
constexpr std::uint8_t kTimeAttr = 0x5E;  // yellow on magenta
constexpr std::int16_t kPollWrap = 1000;
constexpr std::uint8_t kNameColumn = 21;
constexpr std::uint8_t kWhite = 15;

void BeginStatusRow() {
  ScreenWindow(1, 1, kScreenColumns, kScreenRows);
  ScreenGotoXY(1, kStatusRow);
  ScreenClearEol();
}

void DrawCallerLine() {
  BeginStatusRow();
  ScreenTextColor(kWhite);
  ScreenWrite(DoorState.UserFirstName.View());
  ScreenWrite(" ");
  ScreenWrite(DoorState.UserLastName.View());
  ScreenTextColor(DoorState.StatusForeground);
  ScreenGotoXY(kNameColumn, kStatusRow);
  ScreenWrite(DoorState.ProgramName.View());
  ScreenWrite(" : ");
  ScreenWrite(DoorState.LocalMode ? "Local on node " : "Node ");
  ScreenWrite(DecimalText(DoorState.NodeNumber).View());
}

void DrawSysopKeysLine() {
  BeginStatusRow();
  ScreenTextColor(DoorState.StatusForeground);
  ScreenWrite("F1-Statline, F2-Chat, F7-Inc, F8-Dec, F10-Kick Off ");
  if (DoorState.InDesqview) ScreenWrite("DV ");
  if (DoorState.InOs2) ScreenWrite("OS/2 ");
  if (DoorState.InWindows) ScreenWrite("WIN ");
  ScreenWrite(EmulationLabel(DropInfo.GraphicsMode));
  ScreenWrite(" ");
  ScreenWrite(DoorState.DriverName.View());
}

std::uint8_t LocalColumn() { return ScreenWhereX(); }
std::uint8_t LocalRow() { return ScreenWhereY(); }

// Back to the upper half: clears rows 19-21 and starts there.
void ChatToUpperHalf() {
  ClearRows(1, kChatBannerRow, kChatFirstRow + 1);
  DoorGotoXY(1, kChatBannerRow);
}

}  // namespace

std::string_view EmulationLabel(std::uint8_t graphicsMode) {
  if (graphicsMode < kEmulationLabels.size()) return kEmulationLabels[graphicsMode];
  return ".ANS";
}

void StatusLineStep() {
  DoorState.PollCount = static_cast<std::int16_t>(DoorState.PollCount + 1);
  if (!DoorState.LocalMode) {
    if (TimerExpired(DoorState.TimeLimitTimer)) TimeLimitExceeded();
    if (!PortCarrier(DoorState.Port)) CarrierDropped();
  }
  if (DoorState.PollCount > kPollWrap) DoorState.PollCount = 0;
  if (DoorState.PollCount != 1) return;

  std::uint8_t column = ScreenWhereX();
  std::uint8_t row = ScreenWhereY();
  std::uint8_t foreground = DoorState.CurrentForeground;
  std::uint8_t background = DoorState.CurrentBackground;
  ScreenTextColor(DoorState.StatusForeground);
  ScreenTextBackground(DoorState.StatusBackground);
  if (DoorState.StatusRedraw) {
    DoorState.StatusRedraw = false;
    if (DoorState.StatusMode == 2) {
      DrawSysopKeysLine();
    } else {
      DrawCallerLine();
    }
  }
  ScreenTextColor(foreground);
  ScreenTextBackground(background);
  ScreenWindow(1, 1, kScreenColumns, kDoorWindowBottom);
  ScreenGotoXY(column, row);
}

void ShowTimeLeft() {
  if (DoorState.TimeSkip > 0) {
    DoorState.TimeSkip = static_cast<std::int16_t>(DoorState.TimeSkip - 1);
    return;
  }
  UpdateTimeText();
}

// While nobody could see the screen the idle did not wake for the time
// text, which may have stood still; a watcher who attaches sees it as the
// key wait's polls would have kept it.  With someone watching already it
// is current, and left to its own rhythm.
void BringTimeTextUpToDate() {
  if (!ConsoleScreenSeen()) UpdateTimeText();
}

void UpdateTimeText() {
  std::int32_t seconds = RemainingSecs(DoorState.TimeLimitTimer);
  String11 minutesText = DecimalText(seconds / 60);
  String11 secondsText = DecimalText(seconds % 60);
  String11 text;
  for (std::size_t i = minutesText.Size(); i < 6; ++i) text += ' ';
  text += minutesText.View();
  text += ':';
  if (secondsText.Size() == 1) text += '0';
  text += secondsText.View();
  if (text == DoorState.TimeText) return;
  for (std::size_t i = 0; i < 9 && i < text.Size(); ++i) {
    ScreenPokeCell(static_cast<std::uint8_t>(kTimeColumn + i), kStatusRow, static_cast<std::uint8_t>(text[i]),
                   kTimeAttr);
  }
  DoorState.TimeSkip = kTimeSkipReload;
  DoorState.TimeText = text;
}

void ClearRows(std::uint8_t column, std::uint8_t fromRow, std::uint8_t toRow) {
  for (int row = fromRow; row <= toRow; ++row) {
    DoorGotoXY(column, static_cast<std::uint8_t>(row));
    DoorClearToEol();
  }
}

void ChatAdvance(std::uint8_t flag) {
  if (flag == 1) {
    if (LocalRow() >= kChatLastRow) {
      ChatToUpperHalf();
      return;
    }
    DoorWriteLn("");
  }
  if (LocalRow() == kChatLowerRow) {
    ClearRows(1, kChatLowerRow, kChatLastRow);
    DoorGotoXY(1, kChatLowerRow);
  }
}

void DoorChat() {
  DoorGotoXY(1, kChatBannerRow);
  DoorSetColor(0, 11);
  DoorWrite(" With a blinding FLASH! A higher power appears before you!");
  DoorLocalWrite("[ESC] to exit.");
  DoorClearToEol();
  DoorSetColor(7, 0);
  ClearRows(1, kChatFirstRow, kChatLastRow + 1);
  DoorGotoXY(1, kChatFirstRow);
  DoorPutChar(kChatPrompt);
  DoorSetForeground(11);

  bool lastSource = false;
  std::uint8_t wrapColumn = 0;
  String255 chatWord;
  std::uint8_t ch = 0;
  do {
    DoorReadKey(ch);
    if (DoorState.KeyFromRemote != lastSource) {
      DoorSetForeground(DoorState.KeyFromRemote ? 14 : 11);
      lastSource = DoorState.KeyFromRemote;
    }
    if (ch == kCr && LocalRow() >= kChatLastRow) {
      // Enter on the last row: the new line starts in the upper half.
      DoorPutChar(kCr);
      ChatToUpperHalf();
      DoorPutChar(kChatPrompt);
      wrapColumn = 0;
      chatWord.Clear();
      continue;
    }
    DoorPutChar(ch);
    if (ch == kBackspace) {
      DoorWrite(" \b");
      chatWord.RemoveLast();
    }
    if (ch == kCr) {
      DoorPutChar(kLf);
      if (LocalRow() == kChatLowerRow) ChatAdvance(0);
      DoorPutChar(kChatPrompt);
      wrapColumn = 0;
      chatWord.Clear();
    }
    if (ch != ' ' && ch != kBackspace && ch != kCr) chatWord += static_cast<char>(ch);
    if (ch == ' ') {
      wrapColumn = LocalColumn();
      chatWord.Clear();
    }
    if (LocalColumn() > kChatWrapColumn) {
      if (wrapColumn == 0) {
        ChatAdvance(1);
      } else {
        while (LocalColumn() > wrapColumn) DoorWrite("\b \b");
        ChatAdvance(1);
        DoorWrite(chatWord.View());
      }
    }
  } while (ch != kEsc);
  DoorSetColor(7, 0);
  ClearRows(1, kChatBannerRow, kChatLastRow + 1);
}
