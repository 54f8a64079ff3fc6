// The sysop's console in a real browser (Debian's Chromium driven by
// playwright-core): a telnet caller and a caller on the web page, the sysop
// opens the console with the secret the front printed, sees both callers,
// watches one (the screen read from the page terminal's own buffer), chats
// with the caller, sends them back to the BBS with F10 and changes a player
// through the form; without the secret, with a wrong one, from another
// page's origin or on any other path of the console, nothing but a
// refusal; the front's shutdown is said on the page in words.
'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const [trovdm, trovhost, root] = process.argv.slice(2).map((p) => path.resolve(p));
const { chromium } = require(path.join(root, 'node_modules', 'playwright-core'));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'trovdm-console-'));
const cleanups = [];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, test, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// A telnet caller that refuses every option and answers no probe: the
// front takes it for an ANSI-BBS terminal (code page 437).
class TelnetCaller {
  constructor(port) {
    this.text = '';
    this.closed = false;
    this.socket = net.connect(port, '127.0.0.1');
    this.socket.on('data', (data) => this.feed(data));
    this.socket.on('close', () => { this.closed = true; });
    this.socket.on('error', () => {});
    cleanups.push(() => this.socket.destroy());
  }
  feed(data) {
    for (let i = 0; i < data.length; ++i) {
      const b = data[i];
      if (b === 255 && i + 2 < data.length && data[i + 1] >= 251) {
        const answer = data[i + 1] === 253 ? 252 : 254;  // DO -> WONT, WILL -> DONT
        if (data[i + 1] === 253 || data[i + 1] === 251) this.socket.write(Buffer.from([255, answer, data[i + 2]]));
        i += 2;
      } else if (b === 255 && i + 1 < data.length && data[i + 1] === 250) {
        while (i < data.length && !(data[i] === 255 && data[i + 1] === 240)) ++i;
        ++i;
      } else {
        this.text += String.fromCharCode(b);
      }
    }
  }
  mark() { return this.text.length; }
  async waitAfter(at, text, ms = 20000) {
    await until(JSON.stringify(text) + ' on the caller\'s line (it has ' + JSON.stringify(this.text.slice(-300)) + ')',
                () => this.text.indexOf(text, at) >= 0, ms);
    return this.text.indexOf(text, at) + text.length;
  }
  type(keys) { this.socket.write(Buffer.from(keys, 'latin1')); }
}

// The front on free ports (0: the system picks), as its first line names
// them, and the console's address as it prints it.
async function startFront(game, env) {
  const front = childProcess.spawn(trovhost, ['serve', game, '--port', '0', '--web', '0'],
                                   { env, stdio: ['ignore', 'pipe', 'pipe'] });
  cleanups.push(() => { if (front.exitCode === null) front.kill('SIGKILL'); });
  let log = '';
  front.stdout.on('data', (d) => { log += d; });
  front.stderr.on('data', (d) => { log += d; });
  const address = await until('the console\'s address on the front\'s output', () => {
    const found = /console: (http:\/\/\S+)/.exec(log);
    return found && found[1];
  });
  const telnetPort = Number(/serving \S+ on 127\.0\.0\.1:(\d+)/.exec(log)[1]);
  const webPort = Number(/web on 127\.0\.0\.1:(\d+)/.exec(log)[1]);
  return { front, telnetPort, webPort, address, log: () => log };
}

// Rows of the page's terminal, read from its own buffer.
async function screenRows(page) {
  return page.evaluate(() => {
    const buffer = window.trovConsole.term.buffer.active;
    const rows = [];
    for (let y = 0; y < 25; ++y) {
      const line = buffer.getLine(buffer.viewportY + y);
      rows.push(line ? line.translateToString(true) : '');
    }
    return rows;
  });
}

async function screenShows(page, text) { return (await screenRows(page)).join('\n').includes(text); }

// A WebSocket upgrade of the console's path by hand, with the Origin of
// another page: the front answers with its status code.
function upgradeStatus(port, origin) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, path: '/console/ws', headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin } });
    request.on('response', (response) => { response.resume(); resolve(response.statusCode); });
    request.on('upgrade', (response, socket) => { socket.destroy(); resolve(response.statusCode); });
    request.on('error', reject);
    request.end();
  });
}

function getStatus(port, target) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: target }, (response) => {
      response.resume();
      resolve(response.statusCode);
    }).on('error', reject);
  });
}

async function main() {
  const game = path.join(work, 'game');
  const state = path.join(work, 'state');
  const env = { ...process.env, TROVDM: trovdm, XDG_STATE_HOME: state };
  delete env.STATE_DIRECTORY;
  childProcess.execFileSync(trovhost, ['init', game], { stdio: 'ignore' });
  childProcess.execFileSync(trovdm, ['INSTALL'], { cwd: game, input: 'N\n', stdio: ['pipe', 'ignore', 'ignore'],
                                                   env: { ...env, TROV_CONSOLE: 'none' } });
  const board = await startFront(game, env);
  const secret = board.address.split('#')[1];
  assert.match(secret, /^[0-9a-f]{64}$/, 'the address carries the secret');
  const kept = path.join(state, 'trovhost', 'console-secret');
  assert.equal(fs.readFileSync(kept, 'utf8'), secret + '\n', 'the secret is kept in the state directory');
  assert.equal(fs.statSync(kept).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(kept)).mode & 0o777, 0o700);

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
  cleanups.push(() => browser.close());

  // Two callers: Moth on telnet goes into the Duskmire, Tansy on the web
  // page stays at the host menu.
  const moth = new TelnetCaller(board.telnetPort);
  let at = await moth.waitAfter(0, 'What is your name? ');
  moth.type('Moth\r');
  at = await moth.waitAfter(at, 'Your choice: ');
  moth.type('p');
  at = await moth.waitAfter(at, 'Well? ');
  const tansy = await browser.newPage();
  await tansy.goto(board.address.split('/console')[0] + '/');
  const callerSees = (text) => tansy.waitForFunction((want) => {
    const t = window.trovTerminal;
    if (!t) return false;
    const b = t.buffer.active;
    for (let y = 0; y < t.rows; ++y) if (b.getLine(b.viewportY + y).translateToString(true).includes(want)) return true;
    return false;
  }, text, { timeout: 20000, polling: 20 });
  await callerSees('What is your name? ');
  await tansy.locator('.xterm-helper-textarea').focus();
  await tansy.keyboard.type('Tansy');
  await tansy.keyboard.press('Enter');
  await callerSees('Your choice: ');

  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.goto(board.address);
  await page.waitForFunction(() => window.trovConsole && window.trovConsole.state.admitted);
  assert.equal(new URL(page.url()).hash, '', 'the secret is taken out of the address bar');

  // Who is online: both callers, as `trovhost nodes` lists them.
  await page.waitForFunction(() => {
    const names = window.trovConsole.state.nodes.map((r) => r.player);
    return names.includes('Moth') && names.includes('Tansy');
  });
  const table = await page.textContent('#nodes');
  assert.match(table, /Moth.*the Duskmire/s);
  assert.match(table, /Tansy.*the host menu.*\(web\)/s, 'the web caller marked so');
  await page.screenshot({ path: path.join(work, 'console-nodes.png') });
  // The players, the news and the daily list came too.
  await page.waitForFunction(() => window.trovConsole.state.players.length === 5);
  assert.match(await page.textContent('#news'), /The day begins in town/);

  // Watch Moth's node: the screen in the page's terminal is the caller's.
  const mothNode = await page.evaluate(() => window.trovConsole.state.nodes.find((r) => r.player === 'Moth').onNode);
  await page.click(`text=Watch node ${mothNode}`);
  await until('the watched screen in the console', () => screenShows(page, 'Well?'));
  const rows = await screenRows(page);
  const shown = rows.join('\n');
  assert.match(shown, /You stand outside a huge house/, 'the caller\'s screen:\n' + shown);
  assert.ok(moth.text.includes('You stand outside a huge house'), 'which the caller was sent');
  assert.match(rows[24], new RegExp('MARY MOTH +Trov Duskmire : Node ' + mothNode), 'with the status line');
  // The status line's colours, cell by cell as the terminal holds them.
  const colours = await page.evaluate(() => {
    const line = window.trovConsole.term.buffer.active.getLine(24);
    const cell = line.getCell(0);
    return { bg: cell.getBgColor(), palette: cell.isBgPalette(), fg: cell.getFgColor() };
  });
  // The console's drawing step gives the status line's attribute as SGR
  // colours: a coloured bar under bright white, as at the node's console.
  assert.deepEqual(colours, { bg: 5, palette: true, fg: 15 }, 'the status line\'s colours');
  await page.screenshot({ path: path.join(work, 'console-watch.png') });

  // Chat: F2 opens it at the node's console, the sysop's typing reaches the
  // caller, ESC ends it.
  at = moth.mark();
  await page.click('button[data-key="F2"]');
  await sleep(300);
  await page.click('#screen');
  await page.keyboard.type('hello from the sysop');
  await moth.waitAfter(at, 'hello from the sysop');
  await until('the chat on the watched screen', () => screenShows(page, 'hello from the sysop'));
  await page.click('button[data-key="ESC"]');

  // F10: the caller goes back to the BBS, the host menu.
  at = moth.mark();
  await page.click('button[data-key="F10"]');
  await moth.waitAfter(at, 'Your choice: ');
  await page.waitForFunction(() => window.trovConsole.state.watching === 0);
  await page.waitForFunction(() => window.trovConsole.state.nodes.some((r) => r.player === 'Moth' &&
                                                                          r.where === 'the host menu'));

  // A player's record, and a change to it through the form.
  await page.click('text=Record of Wren');
  await page.waitForFunction(() => document.getElementById('record-title').textContent.startsWith('Player 5: Wren'));
  await page.fill('#field-gems', '42');
  await page.fill('#field-gold', '1234');
  await page.fill('#field-name', 'Wren the Bold');
  await page.click('text=Change the player');
  await page.waitForFunction(() => window.trovConsole.state.lastSet !== null);
  assert.equal(await page.evaluate(() => window.trovConsole.state.lastSet.ok), true);
  await page.waitForFunction(() => window.trovConsole.state.players.some((p) => p.name === 'Wren the Bold' && p.gems === 42));
  const wren = fs.readFileSync(path.join(game, 'player.dat')).subarray(4 * 236, 5 * 236);
  assert.equal(wren.readInt16LE(156), 42, 'the gems in the player file');
  assert.equal(wren.readInt32LE(109), 1234, 'the gold in the player file');
  assert.equal(wren.subarray(1, 1 + wren[0]).toString('latin1'), 'Wren the Bold', 'the name in the player file');

  // Without the secret, with a wrong one: refused, and nothing shown.
  const base = board.address.split('#')[0];
  for (const [what, address] of [['no secret', base], ['a wrong secret', base + '#' + '0'.repeat(64)]]) {
    const other = await browser.newPage();
    await other.goto(address);
    await other.waitForFunction(() => window.trovConsole && window.trovConsole.state.closed);
    const closed = await other.evaluate(() => window.trovConsole.state);
    assert.equal(closed.admitted, false, what);
    assert.match(closed.closed, /^refused/, what);
    assert.equal(closed.nodes.length + closed.players.length, 0, what + ': no data reached the page');
    assert.match(await other.textContent('#status'), /refused/, what);
    await other.screenshot({ path: path.join(work, 'console-refused.png') });
    await other.close();
  }
  // Another page's origin (a caller's page elsewhere, another site) cannot
  // open the console's WebSocket, and no other path under it answers.
  assert.equal(await upgradeStatus(board.webPort, 'http://evil.example'), 403);
  assert.equal(await getStatus(board.webPort, '/console/ws'), 403);
  assert.equal(await getStatus(board.webPort, '/console/data'), 403);

  // The callers leave; the front stops.
  at = moth.mark();
  moth.type('q');
  await moth.waitAfter(at, 'Goodbye.');
  await tansy.keyboard.type('q');
  await tansy.waitForFunction(() => /ended|over|Goodbye/i.test(document.getElementById('status').textContent),
                              null, { timeout: 20000 });
  // The front stops with the console open: the page says why in words.
  const exited = new Promise((resolve) => board.front.on('exit', (c) => resolve(c)));
  board.front.kill('SIGTERM');
  await page.waitForFunction(() => window.trovConsole.state.closed === 'the front is shutting down');
  assert.match(await page.textContent('#status'), /the front is shutting down/);
  assert.deepEqual(pageErrors, [], 'the console\'s page ran without an error');
  await browser.close();
  assert.equal(await exited, 0, 'the front stops cleanly:\n' + board.log());
}

main().then(() => {
  for (const c of cleanups.reverse()) try { c(); } catch (e) { /* already gone */ }
  fs.rmSync(work, { recursive: true, force: true });
  console.log('console_browser: ok');
}, (error) => {
  console.error('FAIL: ' + (error && error.stack || error));
  for (const c of cleanups.reverse()) try { c(); } catch (e) { /* already gone */ }
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});
