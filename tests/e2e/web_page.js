// Callers from the web page (trovhost serve --web) in Debian's Chromium:
// a whole visit (the notice box in box characters and its colours, a
// search, the way back, quit), two callers at once, a tab closed in the
// middle of a visit (the node given back, the player file whole), all
// nodes busy and the front's shutdown said in words on the page, the keys
// the page sends, blink.  The
// screen is read through the terminal's own buffer (the text and colours
// of its cells); screenshots are taken beside.
"use strict";

const { spawn, spawnSync } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require(path.join(__dirname, "..", "..", "node_modules", "playwright-core"));

const [trovdm, trovhost] = process.argv.slice(2).map((p) => path.resolve(p));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "trovdm-web-"));
const kRecord = 236;
const kWait = 30000;  // bounds a hang only
let browser = null;
let lastPage = null;  // its screen is shown when a check fails
const fronts = [];

function fail(why) {
  throw new Error(why);
}

function newGame(name) {
  const game = path.join(work, name);
  spawnSync(trovhost, ["init", game], { stdio: "ignore" });
  const install = spawnSync(trovdm, ["INSTALL"], { cwd: game, input: "N\n", env: { ...process.env, TROV_CONSOLE: "none" } });
  if (install.status !== 0) fail("trovdm INSTALL failed in " + game);
  return game;
}

// trovhost serve on a game with the web front on a free port; its log kept.
async function startFront(game, ...options) {
  const proc = spawn(trovhost, ["serve", game, "--web", "0", ...options], { stdio: ["ignore", "pipe", "pipe"] });
  const front = { proc, log: "", port: 0, exited: false };
  proc.on("exit", () => { front.exited = true; });
  proc.stdout.on("data", (d) => { front.log += d; });
  proc.stderr.on("data", (d) => { front.log += d; });
  fronts.push(front);
  await until(() => /, web on 127\.0\.0\.1:(\d+)/.test(front.log), "the front says where it listens");
  front.port = Number(/, web on 127\.0\.0\.1:(\d+)/.exec(front.log)[1]);
  front.url = "http://127.0.0.1:" + front.port + "/";
  return front;
}

async function until(test, what, timeout = kWait) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await test()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  fail("timed out waiting until " + what);
}

// The terminal's screen as text, one string per row.
function screenRows(page) {
  return page.evaluate(() => {
    const t = window.trovTerminal;
    const b = t.buffer.active;
    const rows = [];
    for (let y = 0; y < t.rows; ++y) rows.push(b.getLine(b.viewportY + y).translateToString(true));
    return rows;
  });
}

async function waitForText(page, text, timeout = kWait) {
  lastPage = page;
  await page.waitForFunction((want) => {
    const t = window.trovTerminal;
    if (!t) return false;
    const b = t.buffer.active;
    for (let y = 0; y < t.rows; ++y) {
      if (b.getLine(b.viewportY + y).translateToString(true).includes(want)) return true;
    }
    return false;
  }, text, { timeout, polling: 20 });
}

// Keys as the caller types them into the terminal (the browser's key events).
async function type(page, keys) {
  await page.locator(".xterm-helper-textarea").focus();
  for (const key of keys) {
    if (key === "\r") await page.keyboard.press("Enter");
    else await page.keyboard.type(key);
  }
}

async function status(page) {
  return page.locator("#status").textContent();
}

// What the page's scripts and styles ran into: a script's error, or a
// style or script the page's content policy refused (the terminal then
// draws wrong while its buffer is right).
const pageTrouble = [];

function watchPage(page) {
  page.on("pageerror", (error) => pageTrouble.push("script error: " + error.message));
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/.test(message.text())) pageTrouble.push(message.text());
  });
}

async function openCaller(front) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 700 } });
  watchPage(page);
  await page.goto(front.url);
  await waitForText(page, "What is your name? ");
  return page;
}

// The name's player is one of the game's or made new.
async function logIn(page, name) {
  await type(page, name + "\r");
  await page.waitForFunction(() => {
    const text = window.trovTerminal.buffer.active;
    for (let y = 0; y < 25; ++y) {
      const row = text.getLine(text.viewportY + y).translateToString(true);
      if (row.includes("Start a new player? (Y/N)") || row.includes("Your choice: ")) return true;
    }
    return false;
  }, null, { timeout: kWait, polling: 20 });
  if ((await screenRows(page)).some((r) => r.includes("Start a new player? (Y/N)"))) await type(page, "y");
  await waitForText(page, "Your choice: ");
}

function nodeOf(rows) {
  const found = /TROV {2}- {2}node (\d+)/.exec(rows.join("\n"));
  return found ? Number(found[1]) : 0;
}

function playersWhole(game, what) {
  const size = fs.statSync(path.join(game, "player.dat")).size;
  if (size === 0 || size % kRecord !== 0) fail(what + ": player.dat has " + size + " bytes, not whole records");
}

function noClaims(game, what) {
  const left = fs.readdirSync(game).filter((f) => f.endsWith(".claim") || f.endsWith(".lck") || f.endsWith(".lock"));
  if (left.length) fail(what + ": left behind: " + left.join(" "));
}

async function stopFront(front) {
  front.proc.kill("SIGTERM");
  await until(() => front.exited, "the front stops");
}

// 1. A whole visit from the page.
async function wholeVisit() {
  const game = newGame("visit");
  const front = await startFront(game);
  const page = await openCaller(front);
  if ((await status(page)) !== "Connected to the BBS.") fail("status while connected: " + (await status(page)));
  await logIn(page, "Moth");
  await type(page, "p");
  // The notice box shows for half a second: its border in box characters,
  // black on red (palette colours 0 on 1), caught in the terminal's buffer.
  const box = await page.waitForFunction(() => {
    const t = window.trovTerminal;
    const b = t.buffer.active;
    for (let y = 0; y < t.rows; ++y) {
      const line = b.getLine(b.viewportY + y);
      if (!line.translateToString(true).includes("│         Compiled using          │")) continue;
      const x = line.translateToString(true).indexOf("│");
      const cell = line.getCell(x + 1);
      return { fgPalette: cell.isFgPalette(), fg: cell.getFgColor(), bgPalette: cell.isBgPalette(), bg: cell.getBgColor() };
    }
    return false;
  }, null, { timeout: kWait, polling: 10 });
  const colours = await box.jsonValue();
  if (!(colours.fgPalette && colours.fg === 0 && colours.bgPalette && colours.bg === 1)) {
    fail("the notice box's colours are " + JSON.stringify(colours) + ", not black on red");
  }
  await waitForText(page, " Well? ");
  const rows = await screenRows(page);
  if (!rows.some((r) => r.includes("TROV Duskmire IGM  Version 1.00"))) fail("the banner is not on the screen");
  await page.screenshot({ path: path.join(work, "visit.png") });
  // The banner's title is bright white (bold white or palette 15).
  const title = await page.evaluate(() => {
    const b = window.trovTerminal.buffer.active;
    for (let y = 0; y < 25; ++y) {
      const line = b.getLine(b.viewportY + y);
      const x = line.translateToString(true).indexOf("TROV Duskmire IGM");
      if (x >= 0) {
        const c = line.getCell(x);
        return { fg: c.getFgColor(), bold: c.isBold(), palette: c.isFgPalette() };
      }
    }
    return null;
  });
  if (!title || !title.palette || !(title.fg === 15 || (title.fg === 7 && title.bold))) {
    fail("the banner's title colour: " + JSON.stringify(title));
  }
  await type(page, "1\r");
  await waitForText(page, "Look around the Duskmire");
  await type(page, "1\r");
  await waitForText(page, "Any KEY to Continue");
  await type(page, "x");
  await waitForText(page, "Make your way back to town");
  await type(page, "1\r");
  await waitForText(page, "You may only search the house once per day!");
  await type(page, "x");
  await waitForText(page, "Make your way back to town");
  await type(page, "3\r");  // the way back to town
  await waitForText(page, "Your spine shivers as you hear");
  await type(page, "x");
  await until(async () => (await screenRows(page)).some((r) => r.includes("Your choice: ")), "the host menu again");
  await type(page, "q");
  await page.waitForFunction(() => window.trovCallEnd !== undefined, null, { timeout: kWait });
  const end = await page.evaluate(() => window.trovCallEnd);
  if (end.code !== 1000) fail("the call's close: " + JSON.stringify(end));
  if ((await status(page)) !== "The call has ended.") fail("status at the end: " + (await status(page)));
  if ((await page.locator("#status").getAttribute("aria-live")) !== "polite") fail("the status line is not live");
  await page.screenshot({ path: path.join(work, "ended.png") });
  await page.close();
  await until(() => /node 1: Moth left/.test(front.log), "the front logs Moth leaving");
  if (!/node 1: a web caller from 127\.0\.0\.1:\d+ connected/.test(front.log)) fail("no web caller in the log");
  await stopFront(front);
  const daily = fs.readFileSync(path.join(game, "trovdm.dat"), "latin1");
  if (!daily.includes("Moth\r\n")) fail("the visit is not in the daily list");
  playersWhole(game, "whole visit");
  noClaims(game, "whole visit");
}

// 2. Two callers at once get nodes 1 and 2; a third finds every node busy
// and the page says so; a caller who closes the tab in the middle of a
// visit gives the node back and leaves the player file whole.
async function twoCallersAndATabClosed() {
  const game = newGame("two");
  const front = await startFront(game, "--nodes", "2");
  const first = await openCaller(front);
  const second = await openCaller(front);
  const nodes = [nodeOf(await screenRows(first)), nodeOf(await screenRows(second))].sort();
  if (nodes.join() !== "1,2") fail("two callers got nodes " + nodes);
  const third = await browser.newPage();
  watchPage(third);
  await third.goto(front.url);
  await third.waitForFunction(() => window.trovCallEnd !== undefined, null, { timeout: kWait });
  const busy = await third.evaluate(() => window.trovCallEnd);
  if (busy.code !== 1013) fail("a third caller's close: " + JSON.stringify(busy));
  if ((await status(third)) !== "All 2 nodes are busy.  Call again later.") fail("busy status: " + (await status(third)));
  await third.close();

  await logIn(first, "Moth");
  await logIn(second, "Tansy");
  const firstNode = nodeOf(await screenRows(first));
  await type(first, "p");
  await waitForText(first, " Well? ");
  // Who is online marks the web callers.
  await type(second, "w");
  await waitForText(second, "Moth");
  const moth = (await screenRows(second)).find((r) => r.includes("Moth") && r.includes("the Duskmire"));
  if (!moth || !moth.includes(os.hostname() + " (web)")) fail("who is online: " + moth);
  await first.close();  // the tab closed in the middle of the visit
  await until(() => new RegExp("node " + firstNode + ": Moth left").test(front.log), "the node is given back");
  playersWhole(game, "tab closed");
  const again = await openCaller(front);
  if (nodeOf(await screenRows(again)) !== firstNode) fail("the closed tab's node was not given back");
  // The front shuts down: the pages still calling are told in words.
  front.proc.kill("SIGTERM");
  for (const page of [again, second]) {
    await page.waitForFunction(() => window.trovCallEnd !== undefined, null, { timeout: kWait });
    const end = await page.evaluate(() => window.trovCallEnd);
    if (end.code !== 1001 || (await status(page)) !== "The BBS is shutting down.") {
      fail("at the shutdown: " + JSON.stringify(end) + " / " + (await status(page)));
    }
  }
  await until(() => front.exited, "the front stops");
  playersWhole(game, "two callers");
  noClaims(game, "two callers");
}

let lastScreen = null;

// 3. The keys the page sends; blink (SGR 5), which the terminal keeps but
// does not draw: the page covers blinking cells, and the covers show and
// hide in turn.
async function keysAndBlink() {
  const game = newGame("blink");
  const front = await startFront(game);
  const page = await openCaller(front);
  // The arrows and function keys go out as an xterm's VT sequences, as a
  // telnet caller's terminal sends them: the page's messages seen on the way.
  await page.evaluate(() => {
    window.trovSent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) { window.trovSent.push(data); return send.call(this, data); };
  });
  await page.locator(".xterm-helper-textarea").focus();
  for (const key of ["ArrowUp", "ArrowDown", "ArrowRight", "ArrowLeft", "F1", "F2", "F10", "Home", "End"]) {
    await page.keyboard.press(key);
  }
  const sent = await page.evaluate(() => window.trovSent.join(""));
  const vt = "\x1b[A\x1b[B\x1b[C\x1b[D\x1bOP\x1bOQ\x1b[21~\x1b[H\x1b[F";
  if (sent !== vt) fail("the keys went out as " + JSON.stringify(sent) + ", not " + JSON.stringify(vt));
  await waitForText(page, "What is your name? ");
  await page.evaluate(() => window.trovTerminal.write("\r\n\x1b[5;31;44mBLINKING\x1b[0m plain"));
  await page.waitForFunction(() => document.querySelectorAll(".trov-blink").length === 1, null, { timeout: kWait });
  const cover = await page.evaluate(() => {
    const e = document.querySelector(".trov-blink");
    return { width: e.getBoundingClientRect().width, colour: getComputedStyle(e).backgroundColor };
  });
  const cell = await page.evaluate(() => document.querySelector(".xterm-screen").getBoundingClientRect().width / 80);
  if (Math.abs(cover.width - 8 * cell) > 1) fail("the blink cover is " + cover.width + " px wide, not 8 cells");
  if (cover.colour !== "rgb(0, 0, 170)") fail("the blink cover's colour is " + cover.colour + ", not the cells' blue");
  const seen = new Set();
  const end = Date.now() + 5000;
  while (Date.now() < end && seen.size < 2) {
    seen.add(await page.evaluate(() => getComputedStyle(document.querySelector(".trov-blink")).opacity));
    await new Promise((r) => setTimeout(r, 50));
  }
  if (!(seen.has("0") && seen.has("1"))) fail("the blinking text never both showed and hid: " + [...seen]);
  await page.screenshot({ path: path.join(work, "blink.png") });
  await page.evaluate(() => window.trovTerminal.write("\x1b[2J"));
  await page.waitForFunction(() => document.querySelectorAll(".trov-blink").length === 0, null, { timeout: kWait });
  await page.close();
  await stopFront(front);
}

async function main() {
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox"] });
  try {
    await wholeVisit();
    await twoCallersAndATabClosed();
    await keysAndBlink();
    if (pageTrouble.length) fail("the page ran into: " + pageTrouble.slice(0, 3).join(" / "));
  } catch (error) {
    if (lastPage && !lastPage.isClosed()) lastScreen = await screenRows(lastPage).catch(() => null);
    throw error;
  } finally {
    await browser.close();
    for (const f of fronts) if (!f.exited) f.proc.kill("SIGKILL");
  }
}

main().then(() => {
  fs.rmSync(work, { recursive: true, force: true });
  console.log("web page: all checks passed");
}, (error) => {
  console.error("FAIL: " + error.message);
  if (lastScreen) console.error("--- the last page's screen ---\n" + lastScreen.join("\n"));
  for (const f of fronts) console.error("--- front's log ---\n" + f.log);
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});
