// The call's page: an 80x25 terminal (xterm.js) on the front's WebSocket.
// The call's bytes come as binary messages of UTF-8 (cut anywhere; the
// terminal joins them), the caller's keys go as text messages, as the
// terminal sends them (the same VT sequences a telnet caller's terminal
// sends for the arrows and function keys).  When the call ends or cannot
// start, the front's close says why, and the status line says it in words.
"use strict";

(function () {
  const kColumns = 80;
  const kRows = 25;
  // The 16 colours of the classic ANSI (CGA) palette the module paints with:
  // dark yellow is brown, as on a PC.
  const kPalette = {
    background: "#000000", foreground: "#aaaaaa", cursor: "#aaaaaa", cursorAccent: "#000000",
    black: "#000000", red: "#aa0000", green: "#00aa00", yellow: "#aa5500",
    blue: "#0000aa", magenta: "#aa00aa", cyan: "#00aaaa", white: "#aaaaaa",
    brightBlack: "#555555", brightRed: "#ff5555", brightGreen: "#55ff55", brightYellow: "#ffff55",
    brightBlue: "#5555ff", brightMagenta: "#ff55ff", brightCyan: "#55ffff", brightWhite: "#ffffff",
  };

  const status = document.getElementById("status");
  const again = document.getElementById("again");
  const say = (words) => { status.textContent = words; };

  if (typeof Terminal === "undefined" || typeof FitAddon === "undefined") {
    say("The page's terminal is not installed on this BBS, so no call can be made from here.");
    return;
  }

  const term = new Terminal({
    cols: kColumns, rows: kRows, screenReaderMode: true, theme: kPalette,
    fontFamily: "'DejaVu Sans Mono', 'Liberation Mono', monospace", fontSize: 16,
    drawBoldTextInBrightColors: true, minimumContrastRatio: 1, customGlyphs: true,
    scrollback: 0, convertEol: false,
    allowProposedApi: true,  // the blink covers are decorations
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById("terminal"));
  window.trovTerminal = term;  // the page's tests read the screen through the terminal's buffer

  // The screen stays 80x25: the font is sized so that it fills the window.
  function layout() {
    let size = 8;
    for (let tried = 8; tried <= 40; ++tried) {
      term.options.fontSize = tried;
      const fits = fit.proposeDimensions();
      if (!fits || fits.cols < kColumns || fits.rows < kRows) break;
      size = tried;
    }
    term.options.fontSize = size;
    term.resize(kColumns, kRows);
  }
  window.addEventListener("resize", layout);
  layout();

  // Blink (SGR 5): the terminal keeps it in its cells but does not show
  // it, so each run of blinking cells gets a cover of its background
  // colour, which the page's style shows every other half second.  The
  // covers are made again once the screen has changed (at most every
  // 100 ms).
  const kColourOrder = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white",
    "brightBlack", "brightRed", "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan",
    "brightWhite"];
  let covers = [];
  let coverDue = false;
  function coverBlinking() {
    coverDue = false;
    for (const cover of covers) cover.dispose();
    covers = [];
    const buffer = term.buffer.active;
    if (buffer.type !== "normal") return;
    const cursorLine = buffer.baseY + buffer.cursorY;
    for (let y = 0; y < term.rows; ++y) {
      const line = buffer.getLine(buffer.viewportY + y);
      if (!line) continue;
      for (let x = 0; x < term.cols;) {
        const cell = line.getCell(x);
        if (!cell || !cell.isBlink()) { ++x; continue; }
        const background = cell.isBgPalette() && cell.getBgColor() < 16
          ? kPalette[kColourOrder[cell.getBgColor()]] : kPalette.background;
        const start = x;
        while (x < term.cols && line.getCell(x).isBlink() && line.getCell(x).getBgColor() === cell.getBgColor()) ++x;
        const marker = term.registerMarker(buffer.viewportY + y - cursorLine);
        const cover = marker && term.registerDecoration({ marker, x: start, width: x - start, layer: "top" });
        if (!cover) { if (marker) marker.dispose(); continue; }
        cover.onRender((element) => {
          element.classList.add("trov-blink");
          element.style.backgroundColor = background;
        });
        cover.onDispose(() => marker.dispose());
        covers.push(cover);
      }
    }
  }
  term.onWriteParsed(() => {
    if (!coverDue) {
      coverDue = true;
      setTimeout(coverBlinking, 100);
    }
  });

  let socket = null;
  function call() {
    again.hidden = true;
    term.reset();
    say("Calling the BBS...");
    const address = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/call";
    socket = new WebSocket(address);
    socket.binaryType = "arraybuffer";
    let open = false;
    socket.onopen = () => {
      open = true;
      say("Connected to the BBS.");
      term.focus();
    };
    socket.onmessage = (event) => {
      if (event.data instanceof ArrayBuffer) term.write(new Uint8Array(event.data));
    };
    socket.onclose = (event) => {
      let words = event.reason;
      if (!words) words = open ? "The call has ended." : "The BBS cannot be reached.";
      say(words);
      window.trovCallEnd = { code: event.code, reason: event.reason };
      again.hidden = false;
      socket = null;
    };
  }
  term.onData((keys) => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(keys);
  });
  again.addEventListener("click", call);
  call();
})();
