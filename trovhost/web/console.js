// The sysop's console: the page asks the front over its WebSocket (its
// first message the secret from this page's address fragment) and draws
// what comes back.  Nothing here is a secret or data of the board.
(function () {
  'use strict';
  const secret = location.hash.slice(1);
  // The secret leaves the address bar and the history at once.
  if (secret) history.replaceState(null, '', location.pathname + location.search);

  const $ = (id) => document.getElementById(id);
  const say = (text) => { $('status').textContent = text; };
  const state = { admitted: false, closed: null, watching: 0, nodes: [], players: [], lastSet: null };

  // The PC's 16 colours, as on the callers' page: the watched screen looks
  // as the node's console shows it.
  const palette = {
    background: '#000000', foreground: '#aaaaaa', cursor: '#aaaaaa', cursorAccent: '#000000',
    black: '#000000', red: '#aa0000', green: '#00aa00', yellow: '#aa5500',
    blue: '#0000aa', magenta: '#aa00aa', cyan: '#00aaaa', white: '#aaaaaa',
    brightBlack: '#555555', brightRed: '#ff5555', brightGreen: '#55ff55', brightYellow: '#ffff55',
    brightBlue: '#5555ff', brightMagenta: '#ff55ff', brightCyan: '#55ffff', brightWhite: '#ffffff',
  };
  if (typeof Terminal === 'undefined') {
    say('The page\'s terminal is not installed on this BBS: the console cannot show a screen.');
    return;
  }
  const term = new Terminal({ cols: 80, rows: 25, convertEol: false, screenReaderMode: true, theme: palette,
                              fontFamily: "'DejaVu Sans Mono', 'Liberation Mono', monospace", fontSize: 14,
                              drawBoldTextInBrightColors: true, minimumContrastRatio: 1, customGlyphs: true,
                              scrollback: 0 });
  term.open($('screen'));

  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/console/ws');
  ws.binaryType = 'arraybuffer';
  const send = (text) => { if (ws.readyState === WebSocket.OPEN) ws.send(text); };
  window.trovConsole = { term, state, send };

  ws.onopen = () => send('auth ' + secret);
  ws.onclose = (event) => {
    state.closed = event.reason || 'closed';
    document.body.classList.add('refused');
    say(state.admitted ? 'The console has closed: ' + state.closed
                       : 'The console refused this page (' + state.closed + '). Open the address the front printed.');
  };

  const cell = (text) => { const td = document.createElement('td'); td.textContent = String(text); return td; };
  const rowOf = (values) => { const tr = document.createElement('tr'); values.forEach((v) => tr.appendChild(cell(v))); return tr; };

  // A cell with a button that sends `command` to the host.
  const buttonCell = (label, command) => {
    const td = document.createElement('td');
    const b = document.createElement('button');
    b.textContent = label;
    b.addEventListener('click', () => send(command));
    td.appendChild(b);
    return td;
  };

  function showNodes(rows) {
    state.nodes = rows;
    const body = $('nodes');
    body.replaceChildren();
    if (rows.length === 0) { const tr = rowOf(['', 'nobody is online', '', '', '']); body.appendChild(tr); }
    rows.forEach((r) => {
      const tr = rowOf([r.node, r.player, r.where, r.since, r.machine]);
      tr.appendChild(r.onNode > 0 ? buttonCell('Watch node ' + r.onNode, 'watch ' + r.onNode) : cell(''));
      body.appendChild(tr);
    });
  }

  function showPlayers(rows) {
    state.players = rows;
    const body = $('players');
    body.replaceChildren();
    rows.forEach((p) => {
      const tr = rowOf([p.number, p.name, p.level, p.hp, p.maxhp, p.gems, p.gold, p.status]);
      tr.appendChild(buttonCell('Record of ' + p.name, 'player ' + p.number));
      body.appendChild(tr);
    });
  }

  const fields = ['name', 'level', 'hp', 'maxhp', 'gems', 'gold', 'status'];
  function showPlayer(p) {
    $('record').hidden = false;
    $('record-title').textContent = 'Player ' + p.number + ': ' + p.name + (p.online ? ' (online)' : '');
    $('record-number').value = p.number;
    fields.forEach((f) => { $('field-' + f).value = p[f]; });
    $('mail').textContent = p.mail.length ? p.mail.join('\n') : '(no mail)';
  }

  function showText(name, lines) { $(name).textContent = lines.length ? lines.join('\n') : '(none)'; }

  ws.onmessage = (event) => {
    if (typeof event.data !== 'string') { term.write(new Uint8Array(event.data)); return; }
    const m = JSON.parse(event.data);
    switch (m.type) {
      case 'welcome':
        state.admitted = true;
        say('The console is open.');
        ['nodes', 'players', 'news', 'daily'].forEach(send);
        setInterval(() => send('nodes'), 2000);  // who is online, kept current
        break;
      case 'nodes': showNodes(m.rows); break;
      case 'players': showPlayers(m.rows); break;
      case 'player': showPlayer(m); break;
      case 'text': showText(m.name, m.lines); break;
      case 'watching':
        state.watching = m.node;
        term.reset();
        $('watch-title').textContent = 'Node ' + m.node;
        say('Watching node ' + m.node + '.');
        term.focus();
        break;
      case 'watch-ended':
        say('The visit on node ' + m.node + ' has ended.');
        state.watching = 0;
        $('watch-title').textContent = 'No node watched';
        break;
      case 'set':
        state.lastSet = m;
        say(m.text);
        send('players');
        if (m.ok) send('player ' + $('record-number').value);
        break;
      case 'error': say(m.text); break;
    }
  };

  // What the sysop types at the watched screen goes to the node's console.
  term.onData((data) => { if (state.watching) send('keys ' + data); });
  document.querySelectorAll('button[data-key]').forEach((b) => {
    b.addEventListener('click', () => { send('key ' + b.dataset.key); term.focus(); });
  });
  $('unwatch').addEventListener('click', () => { send('unwatch'); state.watching = 0; say('Stopped watching.'); });
  $('refresh').addEventListener('click', () => ['players', 'news', 'daily'].forEach(send));
  $('record-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const n = $('record-number').value;
    const words = fields.filter((f) => f !== 'name').map((f) => f + '=' + $('field-' + f).value.trim());
    const name = $('field-name').value.trim();
    // The name comes last: it is the rest of the request, blanks and all.
    if (name) words.push('name=' + name);
    send('set ' + n + ' ' + words.join(' '));
  });
})();
