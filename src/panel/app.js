/* The release screen: signs people in at a copier (card, PIN or password),
 * lists their waiting documents, releases them to this machine, offers other
 * machines when this one has a fault, links new cards, and signs people out
 * after a minute without use.
 *
 * Copier browsers are often old WebKit: this file is plain ES5 (var,
 * function expressions, XMLHttpRequest, no promises or arrow functions) and
 * uses no browser dialogs. Texts from the server (names, errors) are always
 * inserted as text nodes, never as markup.
 */
(function () {
  'use strict';

  var NET_ERROR = "Can't reach the print server. Check the network and try again.";
  var QUOTA_TEXT = 'Not enough pages left \u2014 ask for more in your Tarnwey portal';
  var GENERIC_ERROR = 'Something went wrong. Try again.';
  var IDLE_MS = 60000;
  var SITE_MS = 30000;
  var RESULT_SECONDS = 20;
  var PIN_MAX = 12;
  var EMPTY_SITE = { site: '', provider: '', logins: { card: false, pin: false, password: false }, printers: [], hold_hours: 12 };

  var REASONS = {
    'jammed': 'Paper jam',
    'no-paper': 'Out of paper',
    'door-open': 'A door is open',
    'no-toner': 'Out of toner',
    'offline': 'Not responding',
    'output-full': 'Output tray full',
    'toner-missing': 'Toner missing',
    'input-tray-missing': 'Paper tray missing',
    'service-requested': 'Needs a service visit',
    'needs-attention': 'Needs attention'
  };

  var BADGES = [
    { label: 'DOC', colour: '#2b579a', ext: ['doc', 'docx', 'docm', 'dot', 'dotx', 'odt', 'rtf', 'pages', 'wps'] },
    { label: 'PDF', colour: '#d93025', ext: ['pdf'] },
    { label: 'XLS', colour: '#1e7b45', ext: ['xls', 'xlsx', 'xlsm', 'xlsb', 'csv', 'ods', 'numbers'] },
    { label: 'PPT', colour: '#d35230', ext: ['ppt', 'pptx', 'pptm', 'pps', 'ppsx', 'odp', 'key'] },
    { label: 'IMG', colour: '#7c4dcc', ext: ['jpg', 'jpeg', 'png', 'gif', 'heic', 'heif', 'bmp', 'tif', 'tiff', 'webp', 'svg'] },
    { label: 'TXT', colour: '#5b6b7f', ext: ['txt', 'text', 'log', 'md'] }
  ];
  var FILE_BADGE = { label: 'FILE', colour: '#3f5560' };
  var MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  // The machine this screen stands next to: ?printer=<id>.
  var MACHINE = queryParam('printer');

  // Everything the page knows. The token lives only here: a reload signs
  // the person out of the screen.
  var S = {
    site: null,
    token: '',
    user: null,
    jobs: [],
    chosen: {},
    pin: '',
    pendingCard: '',
    idleTimer: null,
    busy: false,
    allowance: null,
    mono: false,
    duplex: false,
    barError: '',
    gen: 0,            // changes at every sign-in and sign-out; late answers of an old session are dropped
    view: '',
    siteTimer: null,
    siteUnread: false, // the site could not be read yet
    lastNote: '',
    countdownTimer: null,
    countdown: 0,
    quietTimer: null,  // signed out: a typed PIN or password, or a waiting card, is dropped after a minute
    dialog: null
  };

  var viewEl = document.getElementById('view');
  var metaEl = document.getElementById('meta');
  var topActionsEl = document.getElementById('top-actions');
  var footEl = document.getElementById('foot');
  var cardEl = document.getElementById('cardin');
  var dialogsEl = document.getElementById('dialogs');

  /* ---------- small helpers ---------- */

  function queryParam(name) {
    var q = window.location.search.replace(/^\?/, '').split('&');
    for (var i = 0; i < q.length; i++) {
      var kv = q[i].split('=');
      if (kv.length && decodePart(kv[0]) === name) {
        return decodePart(kv.slice(1).join('='));
      }
    }
    return '';
  }

  function decodePart(s) {
    try {
      return decodeURIComponent(String(s).replace(/\+/g, ' '));
    } catch (e) {
      return '';
    }
  }

  // el('div', {className: 'x', onclick: fn}, ['text', child, ...]): strings
  // become text nodes, so server texts never become markup.
  function el(tag, attrs, children) {
    var e = document.createElement(tag);
    var k;
    if (attrs) {
      for (k in attrs) {
        if (!attrs.hasOwnProperty(k)) continue;
        var v = attrs[k];
        if (v === undefined || v === null || v === false) continue;
        if (k.indexOf('on') === 0 && typeof v === 'function') {
          e.addEventListener(k.substring(2), v, false);
        } else if (k === 'className') {
          e.className = v;
        } else if (k === 'text') {
          e.appendChild(document.createTextNode(String(v)));
        } else if (k === 'style') {
          e.setAttribute('style', v);
        } else if (v === true) {
          e.setAttribute(k, '');
          if (k === 'disabled') e.disabled = true;
        } else {
          e.setAttribute(k, String(v));
        }
      }
    }
    add(e, children);
    return e;
  }

  function add(parent, children) {
    if (children === undefined || children === null || children === false) return;
    if (Object.prototype.toString.call(children) !== '[object Array]') children = [children];
    for (var i = 0; i < children.length; i++) {
      var c = children[i];
      if (c === undefined || c === null || c === false || c === '') continue;
      if (Object.prototype.toString.call(c) === '[object Array]') add(parent, c);
      else parent.appendChild(typeof c === 'object' ? c : document.createTextNode(String(c)));
    }
  }

  function button(label, cls, onclick, attrs) {
    var a = attrs || {};
    a.type = 'button';
    a.className = 'btn' + (cls ? ' ' + cls : '');
    a.onclick = onclick;
    return el('button', a, label);
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // "1 page", "2 pages", "0 pages".
  function counted(n, word) {
    return n + ' ' + (n === 1 ? word : word + 's');
  }

  // A machine's location and name joined by " · ", leaving out an empty part.
  function placeName(p) {
    if (!p) return '';
    var parts = [];
    if (p.location) parts.push(p.location);
    if (p.name) parts.push(p.name);
    return parts.join(' \u00b7 ');
  }

  function isNumber(v) {
    return typeof v === 'number' && isFinite(v);
  }

  function list(v) {
    return Object.prototype.toString.call(v) === '[object Array]' ? v : [];
  }

  function machine() {
    return findPrinter(MACHINE);
  }

  function findPrinter(id) {
    var ps = list(S.site && S.site.printers);
    for (var i = 0; i < ps.length; i++) {
      if (ps[i] && ps[i].id === id) return ps[i];
    }
    return null;
  }

  function logins() {
    return (S.site && S.site.logins) || {};
  }

  function isReleasable(j) {
    return j.state === 'held' || j.state === 'failed';
  }

  function atPrinter(j) {
    return j.state === 'sent' || j.state === 'sending' || j.state === 'stalled';
  }

  function copiesOf(j) {
    return isNumber(j.copies) && j.copies > 1 ? j.copies : 1;
  }

  function pagesKnown(j) {
    return isNumber(j.pages) && j.pages > 0;
  }

  function twoSided(j) {
    return !!j.sides && j.sides !== 'one-sided';
  }

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // "Today 09:05", or "4 Mar 09:05".
  function when(iso) {
    var d = parseTime(iso);
    if (!d) return '';
    var t = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
    var n = new Date();
    if (d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate()) {
      return 'Today ' + t;
    }
    return d.getDate() + ' ' + MONTHS[d.getMonth()] + ' ' + t;
  }

  // RFC 3339 UTC as the API writes it; old browsers do not all parse it.
  function parseTime(iso) {
    var m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.\d+)?Z$/.exec(String(iso || ''));
    if (!m) return null;
    return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
  }

  // The badge of a document name: Microsoft Word/Excel/PowerPoint by the
  // name's start, otherwise the last known extension, otherwise FILE.
  function badgeFor(name) {
    var n = String(name || '');
    var ms = /^microsoft\s+(word|excel|powerpoint)(?![a-z0-9])/i.exec(n);
    if (ms) {
      var w = ms[1].toLowerCase();
      return w === 'word' ? BADGES[0] : w === 'excel' ? BADGES[2] : BADGES[3];
    }
    var re = /\.([a-z0-9]{2,7})(?=$|[\s)\]_,;:!?\-])/gi;
    var found = null;
    var m;
    while ((m = re.exec(n)) !== null) {
      var b = badgeOfExt(m[1].toLowerCase());
      if (b) found = b;
    }
    return found || FILE_BADGE;
  }

  function badgeOfExt(ext) {
    for (var i = 0; i < BADGES.length; i++) {
      for (var j = 0; j < BADGES[i].ext.length; j++) {
        if (BADGES[i].ext[j] === ext) return BADGES[i];
      }
    }
    return null;
  }

  function reasonText(status) {
    var rs = list(status && status.reasons);
    for (var i = 0; i < rs.length; i++) {
      if (REASONS.hasOwnProperty(rs[i])) return REASONS[rs[i]];
    }
    return '';
  }

  // An error sentence ending in one full stop.
  function sentence(s) {
    s = String(s || '').replace(/\s+$/, '');
    if (/[;.]$/.test(s)) s = s.substring(0, s.length - 1);
    return s + '.';
  }

  function errorOf(status, data) {
    if (data && typeof data.error === 'string' && data.error) return data.error;
    return status === 0 ? NET_ERROR : GENERIC_ERROR;
  }

  /* ---------- talking to the server ---------- */

  // Calls the panel API. cb(status, data): status 0 when the server could
  // not be reached; data is the answer's JSON object ({} when it is not
  // JSON). A 401 while signed in signs the screen out instead; an answer
  // that arrives after the person signed out is dropped.
  function call(method, path, body, cb) {
    var gen = S.gen;
    var token = S.token;
    var xhr = new XMLHttpRequest();
    var done = false;
    function finish(status, text) {
      if (done) return;
      done = true;
      var data = {};
      if (status === 0) {
        data = { error: NET_ERROR };
      } else {
        try {
          data = JSON.parse(text);
        } catch (e) {
          data = {};
        }
        if (!data || typeof data !== 'object' || Object.prototype.toString.call(data) === '[object Array]') data = {};
      }
      if (gen !== S.gen) return;
      if (status === 401 && token) {
        signOut('You were signed out.');
        return;
      }
      if (cb) cb(status, data);
    }
    try {
      xhr.open(method, path, true);
      if (token) xhr.setRequestHeader('Authorization', 'Bearer ' + token);
      if (method === 'POST') xhr.setRequestHeader('Content-Type', 'application/json');
      xhr.onreadystatechange = function () {
        if (xhr.readyState === 4) finish(xhr.status, xhr.responseText);
      };
      xhr.send(method === 'POST' ? JSON.stringify(body || {}) : null);
    } catch (e) {
      setTimeout(function () { finish(0, ''); }, 0);
    }
  }

  function loadSite(cb) {
    call('GET', '/api/site', null, function (status, data) {
      if (status === 200) {
        data.logins = data.logins || {};
        data.printers = list(data.printers);
        S.site = data;
        S.siteUnread = false;
      } else if (!S.site || S.siteUnread) {
        // Not read yet: an empty site, and the screen says why.
        S.site = EMPTY_SITE;
        S.siteUnread = true;
      }
      if (cb) cb(status === 200);
    });
  }

  /* ---------- timers ---------- */

  function stopSiteTimer() {
    if (S.siteTimer) clearInterval(S.siteTimer);
    S.siteTimer = null;
  }

  // While nobody is signed in the site is read again every 30 s, so that
  // the machine's status in the header stays current.
  function startSiteTimer() {
    stopSiteTimer();
    S.siteTimer = setInterval(function () {
      if (S.token) return;
      loadSite(function () {
        if (S.token) return;
        if (S.view === 'picker') {
          showPicker();
        } else {
          renderHeader();
          if (S.view === 'signin') showSignIn(S.lastNote || '');
        }
      });
    }, SITE_MS);
  }

  function stopIdle() {
    if (S.idleTimer) clearTimeout(S.idleTimer);
    S.idleTimer = null;
  }

  // Every press restarts the minute. When it runs out the person is signed
  // out, even with a request under way: its answer is then dropped.
  function restartIdle() {
    if (!S.token) return;
    stopIdle();
    S.idleTimer = setTimeout(function () {
      S.idleTimer = null;
      signOut('Signed out after a minute without use.');
    }, IDLE_MS);
  }

  function stopQuiet() {
    if (S.quietTimer) clearTimeout(S.quietTimer);
    S.quietTimer = null;
  }

  // Signed out, away from the sign-in view: a minute without a press
  // drops what was typed and any card waiting to be linked, so that the
  // next person finds a clean screen and cannot link someone else's card.
  function restartQuiet() {
    stopQuiet();
    if (S.token || S.view === 'signin' || S.view === 'picker') return;
    S.quietTimer = setTimeout(function () {
      S.quietTimer = null;
      if (S.token) return;
      S.gen++;  // a sign-in sent before is answered to nobody
      setBusy(false);
      showSignIn('');
    }, IDLE_MS);
  }

  function setBusy(on) {
    S.busy = on;
  }

  function stopCountdown() {
    if (S.countdownTimer) clearInterval(S.countdownTimer);
    S.countdownTimer = null;
    var c = document.getElementById('countdown');
    if (c && c.parentNode) c.parentNode.removeChild(c);
  }

  /* ---------- header, footer, views ---------- */

  function renderHeader() {
    clear(metaEl);
    clear(topActionsEl);
    var m = machine();
    if (m) {
      add(metaEl, el('span', { className: 'machine', id: 'machine' }, placeName(m)));
      var st = (m.status && m.status.state) || '';
      var pill;
      if (st === 'offline') pill = ['Offline', 'bad'];
      else if (st === 'fault') pill = ['Needs attention', 'bad'];
      else if (st === 'warning') pill = ['Ready', 'warn'];
      else if (st === 'busy') pill = ['Printing', 'busy'];
      else pill = ['Ready', 'good'];
      add(metaEl, el('span', { className: 'pill ' + pill[1], id: 'status' }, pill[0]));
    }
    if (S.token && S.user) {
      add(metaEl, el('span', { className: 'who', id: 'who' }, S.user.name || S.user.username || ''));
      add(topActionsEl, button('Log out', 'logout', function () { signOut(''); }, { id: 'logout' }));
    }
  }

  function renderFooter() {
    clear(footEl);
    var help = 'Need a hand? Ask the office';
    if (S.site && S.site.provider) help += ' \u00b7 Service by ' + S.site.provider;
    add(footEl, [el('span', null, 'Choose and release your documents after signing in.'), el('span', null, help)]);
  }

  // Replaces the view. The card reader's input gets the focus back.
  function show(name, nodes) {
    // Drawing the same view again keeps a card read that is under way.
    var changed = S.view !== name;
    S.view = name;
    closeDialog();
    clear(viewEl);
    document.body.style.paddingBottom = '';
    add(viewEl, nodes);
    viewEl.setAttribute('data-view', name);
    renderHeader();
    renderFooter();
    focusCard(changed);
    if (changed) restartQuiet();
  }

  function cardOn() {
    return !S.token && !!logins().card;
  }

  function focusCard(empty) {
    if (empty !== false) cardEl.value = '';
    if (cardOn()) {
      try {
        cardEl.focus();
      } catch (e) { /* an old browser without focus on hidden fields */ }
    } else if (document.activeElement === cardEl) {
      cardEl.blur();
    }
  }

  function isTextField(t) {
    if (!t || !t.tagName) return false;
    if (t === cardEl) return false;
    var tag = t.tagName.toLowerCase();
    return tag === 'textarea' || (tag === 'input' && t.type !== 'button' && t.type !== 'checkbox');
  }

  function messageNode(msg) {
    if (!msg || !msg.text) return null;
    return el('div', { className: msg.error ? 'error' : 'note', role: msg.error ? 'alert' : 'status' }, msg.text);
  }

  /* ---------- machine picker ---------- */

  function linkTo(id) {
    var url = window.location.pathname + '?printer=' + encodeURIComponent(id);
    window.location.replace(url);
  }

  function showPicker() {
    var ps = list(S.site && S.site.printers);
    if (ps.length === 1) {
      linkTo(ps[0].id);
      return;
    }
    if (ps.length === 0) {
      show('picker', el('div', { className: 'empty' }, [
        S.siteUnread ? el('div', { className: 'error' }, NET_ERROR) : null,
        el('h1', null, 'No machines yet'),
        el('p', { className: 'sub' }, 'Add the copiers in the Tarnwey Print portal (Printers & copiers). This screen checks again every 30 seconds.')
      ]));
      return;
    }
    var buttons = [];
    for (var i = 0; i < ps.length; i++) {
      (function (p) {
        buttons.push(button([p.name || p.id, p.location ? el('span', { className: 'sub2' }, p.location) : null], '',
          function () { linkTo(p.id); }));
      })(ps[i]);
    }
    show('picker', [
      el('h1', null, 'Which machine is this screen next to?'),
      el('p', { className: 'sub' }, 'Choose once. Then save this page as the home page of the copier\'s browser or the tablet.'),
      el('div', { className: 'machines' }, buttons)
    ]);
  }

  /* ---------- sign-in ---------- */

  function showSignIn(note) {
    // Back at the start: nothing typed and no card waits for the next person.
    S.pin = '';
    S.pendingCard = '';
    S.lastNote = note || '';
    var lg = logins();
    var notes = [];
    if (S.siteUnread) {
      notes.push(el('div', { className: 'error' }, NET_ERROR));
    } else if (MACHINE && S.site && !findPrinter(MACHINE)) {
      notes.push(el('div', { className: 'note' }, 'This screen points to an unknown printer. Ask the office to check its address.'));
    }
    if (note) notes.push(el('div', { className: 'note', role: 'status' }, note));
    var main = el('div', { className: 'main' }, [
      el('h1', null, 'Hello.'),
      el('p', { className: 'sub' }, 'Sign in to print, copy or scan.'),
      notes,
      lg.card ? el('div', { className: 'tap' }, [
        el('img', { src: 'tap-card.svg', alt: '' }),
        el('div', null, [el('h2', null, 'Tap your card'), el('p', { className: 'sub' }, 'Hold it against the reader to begin.')])
      ]) : null
    ]);
    var others = [];
    if (lg.pin) others.push(button('Enter your PIN', 'primary', function () { showPin(''); }, { id: 'use-pin' }));
    if (lg.password) others.push(button('Sign in with your account', '', function () { showPassword(''); }, { id: 'use-password' }));
    var side = others.length ? el('div', { className: 'side' }, el('div', { className: 'card other' }, [
      el('h2', null, 'Other ways to sign in'),
      el('div', { className: 'stack' }, others)
    ])) : null;
    show('signin', el('div', { className: 'cols signin' }, [main, side]));
  }

  function cardRead(text) {
    if (!cardOn() || S.busy) return;
    // Another card: the one that waited is not linked to whoever this is.
    S.pendingCard = '';
    S.pin = '';
    setBusy(true);
    call('POST', '/api/login', { method: 'card', secret: text, printer: MACHINE }, function (status, data) {
      setBusy(false);
      if (status === 200 && data.token) {
        signedIn(data);
      } else if (data.code === 'unknown_card') {
        S.pendingCard = text;
        showLinkCard();
      } else {
        showSignIn(errorOf(status, data));
      }
    });
  }

  function showPin(error) {
    var dots = [];
    for (var i = 0; i < S.pin.length; i++) dots.push(el('span', { className: 'dot' }));
    if (!S.pin.length) {
      for (var k = 0; k < 4; k++) dots.push(el('span', { className: 'empty' }));
    }
    var keys = [];
    var digits = ['1', '2', '3', '4', '5', '6', '7', '8', '9'];
    for (var d = 0; d < digits.length; d++) keys.push(pinKey(digits[d]));
    keys.push(button('\u232b', 'key', pinDelete, { id: 'key-del', 'aria-label': 'Delete' }));
    keys.push(pinKey('0'));
    keys.push(button('Sign in', 'key go primary', pinSignIn, { id: 'key-ok' }));
    show('pin', el('div', { className: 'pinwrap' }, [
      el('div', { className: 'pinleft' }, [
        button('\u2039 Back', 'quiet back', back, { id: 'back' }),
        el('h1', null, 'Enter your PIN'),
        el('div', { className: 'dots', id: 'dots', 'aria-label': counted(S.pin.length, 'digit') + ' typed' }, dots),
        error ? el('div', { className: 'error', role: 'alert' }, error) : null,
        el('p', { className: 'hint' }, 'Forgotten your PIN? Reset it on your phone or ask the office.')
      ]),
      el('div', { className: 'keys', id: 'keys' }, keys)
    ]));
  }

  function pinKey(d) {
    return button(d, 'key', function () { pinDigit(d); }, { 'data-key': d });
  }

  function pinSignIn() {
    if (S.pin.length < 4 || S.busy) return;
    var pin = S.pin;
    S.pin = '';
    setBusy(true);
    call('POST', '/api/login', { method: 'pin', secret: pin, printer: MACHINE }, function (status, data) {
      setBusy(false);
      if (status === 200 && data.token) {
        signedIn(data);
      } else if (status === 401) {
        showPin('PIN not recognised. Try again.');
      } else {
        showPin(errorOf(status, data));
      }
    });
    showPin('');
  }

  function back() {
    S.pin = '';
    if (S.pendingCard) showLinkCard();
    else showSignIn('');
  }

  function pinDigit(d) {
    if (S.pin.length >= PIN_MAX) return;
    S.pin += d;
    showPin('');
  }

  function pinDelete() {
    S.pin = S.pin.substring(0, Math.max(0, S.pin.length - 1));
    showPin('');
  }

  function showPassword(error, keepUser) {
    var user = el('input', { className: 'input', id: 'username', type: 'text', autocomplete: 'username',
      autocapitalize: 'off', autocorrect: 'off', spellcheck: 'false' });
    if (keepUser) user.value = keepUser;
    var pass = el('input', { className: 'input', id: 'password', type: 'password', autocomplete: 'current-password' });
    var toggle = button('Show', '', function () {
      var hidden = pass.type === 'password';
      pass.type = hidden ? 'text' : 'password';
      clear(toggle);
      add(toggle, hidden ? 'Hide' : 'Show');
    }, { id: 'show-password' });
    var go = el('button', { className: 'btn primary block', type: 'submit', id: 'sign-in' }, 'Sign in');
    var form = el('form', { className: 'formwrap', autocomplete: 'off', action: '#' }, [
      button('\u2039 Back', 'quiet back', back, { id: 'back' }),
      el('h1', null, S.pendingCard ? 'Sign in to link your card' : 'Sign in'),
      error ? el('div', { className: 'error', role: 'alert' }, error) : null,
      el('div', { className: 'field' }, [el('label', { 'for': 'username' }, 'Username'), user]),
      el('div', { className: 'field' }, [el('label', { 'for': 'password' }, 'Password'), el('div', { className: 'pw' }, [pass, toggle])]),
      go
    ]);
    form.addEventListener('submit', function (e) {
      if (e.preventDefault) e.preventDefault();
      if (S.busy) return false;
      var u = user.value;
      var p = pass.value;
      if (!u || !p) return false;
      setBusy(true);
      clear(go);
      add(go, 'Signing in\u2026');
      go.disabled = true;
      call('POST', '/api/login', { method: 'password', username: u, secret: p, printer: MACHINE }, function (status, data) {
        setBusy(false);
        if (status === 200 && data.token) signedIn(data);
        else showPassword(errorOf(status, data), u);
      });
      return false;
    }, false);
    show('password', form);
  }

  function showLinkCard() {
    var lg = logins();
    var bs = [];
    if (lg.password) bs.push(button('Sign in to link card', 'primary', function () { showPassword(''); }, { id: 'link-password' }));
    if (lg.pin) bs.push(button('Use my PIN', lg.password ? '' : 'primary', function () { showPin(''); }, { id: 'link-pin' }));
    bs.push(button('Cancel', 'quiet', function () {
      S.pendingCard = '';
      showSignIn('');
    }, { id: 'link-cancel' }));
    show('link', el('div', { className: 'formwrap' }, [
      el('h1', null, 'Let\'s link your card'),
      el('p', { className: 'sub' }, 'Sign in to link this card to your account. Next time, just tap.'),
      el('div', { className: 'stack' }, bs)
    ]));
    // The card waits in the page; the reader's input must not take a new one
    // for a sign-in while the person decides.
  }

  // A successful sign-in: keep the session, start the idle minute, link a
  // waiting card, then show the documents.
  function signedIn(session) {
    S.gen++;
    S.token = session.token;
    S.user = { username: session.username || '', name: session.name || '' };
    S.pin = '';
    S.chosen = {};
    S.mono = false;
    S.duplex = false;
    S.barError = '';
    stopSiteTimer();
    cardEl.value = '';
    if (document.activeElement === cardEl) cardEl.blur();
    restartIdle();
    renderHeader();
    var card = S.pendingCard;
    S.pendingCard = '';
    if (!card) {
      showDocuments(null);
      return;
    }
    linkCard(card, false);
  }

  function linkCard(card, replace) {
    setBusy(true);
    call('POST', '/api/link-card', { card: card, replace: replace }, function (status, data) {
      setBusy(false);
      if (status === 409 && data.code === 'has_card' && !replace) {
        confirmDialog({
          title: 'Use this card instead?',
          body: 'You already have a card linked. Your old card will stop working.',
          ok: 'Use this card',
          cancel: 'Keep my old card',
          onOk: function () { linkCard(card, true); },
          onCancel: function () { showDocuments({ text: 'Your old card is still linked.' }); }
        });
        return;
      }
      if (status === 200) showDocuments({ text: 'Card linked. You can now use this card to sign in.' });
      else showDocuments({ text: errorOf(status, data), error: true });
    });
  }

  function signOut(message) {
    closeDialog();
    stopCountdown();
    if (S.token) {
      var old = S.token;
      var xhr = new XMLHttpRequest();
      try {
        xhr.open('POST', '/api/logout', true);
        xhr.setRequestHeader('Authorization', 'Bearer ' + old);
        xhr.setRequestHeader('Content-Type', 'application/json');
        xhr.send('{}');
      } catch (e) { /* the server forgets the session on its own */ }
    }
    S.gen++;
    S.token = '';
    S.user = null;
    S.jobs = [];
    S.chosen = {};
    S.pin = '';
    stopIdle();
    S.allowance = null;
    S.mono = false;
    S.duplex = false;
    S.barError = '';
    setBusy(false);
    showSignIn(message);
    startSiteTimer();
    loadSite(function () {
      if (!S.token && S.view === 'signin') showSignIn(message);
    });
  }

  /* ---------- documents ---------- */

  function showDocuments(msg) {
    call('GET', '/api/jobs', null, function (status, data) {
      if (status !== 200) return;
      S.jobs = list(data.jobs);
      if (data.printers !== undefined && S.site) S.site.printers = list(data.printers);
      S.allowance = data.allowance || null;
      var keep = {};
      for (var i = 0; i < S.jobs.length; i++) {
        var j = S.jobs[i];
        if (isReleasable(j) && S.chosen[j.id]) keep[j.id] = true;
      }
      S.chosen = keep;
      drawDocuments(msg);
    });
  }

  function releasable() {
    var out = [];
    for (var i = 0; i < S.jobs.length; i++) if (isReleasable(S.jobs[i])) out.push(S.jobs[i]);
    return out;
  }

  function chosenJobs() {
    var out = [];
    for (var i = 0; i < S.jobs.length; i++) if (S.chosen[S.jobs[i].id] && isReleasable(S.jobs[i])) out.push(S.jobs[i]);
    return out;
  }

  function chosenIds() {
    var js = chosenJobs();
    var ids = [];
    for (var i = 0; i < js.length; i++) ids.push(js[i].id);
    return ids;
  }

  function drawDocuments(msg) {
    var rel = releasable();
    var stalled = [];
    var sentCount = 0;
    for (var i = 0; i < S.jobs.length; i++) {
      if (S.jobs[i].state === 'stalled') stalled.push(S.jobs[i]);
      if (atPrinter(S.jobs[i])) sentCount++;
    }
    var chosen = chosenJobs();
    var main = [];

    var title = [el('h1', null, 'Your documents')];
    var al = S.allowance;
    if (al && isNumber(al.remaining_pages)) {
      var r = al.remaining_pages;
      title.push(el('span', { className: 'allow' + (r <= 0 ? ' bad' : r < 20 ? ' warn' : ''), id: 'allowance' },
        r <= 0 ? 'No pages remaining' : counted(r, 'page') + ' remaining'));
    }
    if (rel.length) {
      var all = chosen.length === rel.length;
      title.push(el('div', { className: 'row tools' }, [
        button(all ? 'Clear selection' : 'Select all', '', function () {
          if (all) S.chosen = {};
          else for (var k = 0; k < rel.length; k++) S.chosen[rel[k].id] = true;
          S.barError = '';
          drawDocuments(null);
        }, { id: 'select-all' }),
        button(rel.length > 1 ? 'Print all (' + rel.length + ')' : 'Print all', '', printAll, { id: 'print-all', disabled: S.busy })
      ]));
    }
    main.push(el('div', { className: 'titlebar' }, title));
    var hours = S.site && isNumber(S.site.hold_hours) ? S.site.hold_hours : 12;
    main.push(el('p', { className: 'sub' }, ['Unreleased documents are deleted', hours, 'hours after you send them.'].join(' ')));
    main.push(messageNode(msg));

    if (stalled.length) {
      main.push(el('div', { className: 'banner', id: 'stalled' }, [
        el('span', { className: 'btext' },
          (stalled.length === 1 ? 'A document is' : stalled.length + ' documents are') + ' waiting on a printer that needs attention. '),
        button('Print somewhere else', 'primary', function () {
          showFault(stalled[0].printer, stalled, true, null);
        }, { id: 'print-elsewhere' })
      ]));
    }

    if (!rel.length && !sentCount) {
      main.push(el('div', { className: 'empty', id: 'nothing' }, [
        el('h2', null, 'No documents waiting'),
        el('p', { className: 'sub' }, 'Print to the Tarnwey queue from your computer, then sign in here to collect it.')
      ]));
    } else if (rel.length) {
      var items = [];
      for (var d = 0; d < rel.length; d++) items.push(docItem(rel[d]));
      main.push(el('div', { className: 'docs', id: 'docs', role: 'list' }, items));
    }
    if (sentCount && !stalled.length) {
      main.push(el('p', { className: 'sent', id: 'sent' }, sentCount + ' sent to the printer.'));
    }

    var bar = rel.length ? releaseBar(rel, chosen) : null;
    show('documents', el('div', { className: 'cols' }, [
      el('div', { className: 'main' }, main),
      bar ? el('div', { className: 'side' }, bar) : null
    ]));
    fitBar();
  }

  // In one column the release bar sits fixed at the bottom: keep the end of
  // the list above it.
  function fitBar() {
    var bar = document.getElementById('bar');
    if (!bar) return;
    var fixed = window.innerWidth < 820;
    bar.className = 'card bar' + (fixed ? ' fixed' : '');
    document.body.style.paddingBottom = fixed ? (bar.offsetHeight + 12) + 'px' : '';
  }

  function docItem(j) {
    var on = !!S.chosen[j.id];
    var b = badgeFor(j.name);
    var meta = [];
    var t = when(j.created);
    if (t) meta.push(t);
    if (j.queue) meta.push(j.queue);
    var tags = [];
    if (pagesKnown(j)) tags.push(el('span', { className: 'tag' }, counted(j.pages, 'page')));
    if (isNumber(j.copies) && j.copies > 1) tags.push(el('span', { className: 'tag' }, j.copies + ' copies'));
    if (j.colour_mode === 'monochrome') tags.push(el('span', { className: 'tag' }, 'Black and white'));
    else if (j.colour_mode === 'color') tags.push(el('span', { className: 'tag' }, 'Colour'));
    if (twoSided(j)) tags.push(el('span', { className: 'tag' }, '2-sided'));
    if (j.state === 'failed') tags.push(el('span', { className: 'tag bad' }, 'Not printed'));
    var exp = parseTime(j.expires);
    if (exp) {
      var mins = Math.floor((exp.getTime() - new Date().getTime()) / 60000);
      if (mins < 60) tags.push(el('span', { className: 'tag warn' }, 'Expires in ' + Math.max(1, mins) + ' min'));
      else if (mins < 120) tags.push(el('span', { className: 'tag warn' }, 'Expires in 1 hour'));
    }
    return el('button', {
      type: 'button', className: 'doc' + (on ? ' on' : ''), role: 'checkbox', 'aria-checked': on ? 'true' : 'false',
      'data-id': j.id,
      onclick: function () {
        if (S.chosen[j.id]) delete S.chosen[j.id];
        else S.chosen[j.id] = true;
        S.barError = '';
        drawDocuments(null);
      }
    }, [
      el('span', { className: 'tick' }),
      el('span', { className: 'badge', style: 'background:' + b.colour }, b.label),
      el('span', { className: 'dbody' }, [
        el('span', { className: 'dname' }, j.name || ''),
        el('span', { className: 'dmeta', style: 'display:block' }, meta.join(' \u00b7 ')),
        tags.length ? el('span', { className: 'tags', style: 'display:block' }, tags) : null
      ])
    ]);
  }

  // What the release bar offers for the documents in question (the chosen
  // ones, or every releasable one when none is chosen).
  function options(docs) {
    var m = machine();
    var al = S.allowance || {};
    var hasOptions = !!(m && m.options);
    var colourMachine = !!(m && m.colour);
    var someColour = false;
    var someDuplexable = false;
    for (var i = 0; i < docs.length; i++) {
      if (docs[i].colour_mode !== 'monochrome') someColour = true;
      if (docs[i].pages !== 1 && !twoSided(docs[i])) someDuplexable = true;
    }
    var o = {
      monoOffered: hasOptions && colourMachine && al.colour_allowed !== false && someColour,
      monoForced: colourMachine && al.colour_allowed === false && someColour,
      duplexOffered: hasOptions && someDuplexable,
      duplexForced: !!al.force_duplex
    };
    if (!o.monoOffered) S.mono = false;
    if (!o.duplexOffered) S.duplex = false;
    return o;
  }

  // Pages and sheets of the chosen documents.
  function totals(docs, duplexOn) {
    var t = { pages: 0, sheets: 0, known: 0, unknown: 0 };
    for (var i = 0; i < docs.length; i++) {
      var j = docs[i];
      if (!pagesKnown(j)) {
        t.unknown++;
        continue;
      }
      var c = copiesOf(j);
      t.known++;
      t.pages += j.pages * c;
      var perCopy = ((duplexOn && j.pages > 1) || twoSided(j)) ? Math.ceil(j.pages / 2) : j.pages;
      t.sheets += perCopy * c;
    }
    return t;
  }

  function pagesNeeded(docs) {
    var n = 0;
    for (var i = 0; i < docs.length; i++) n += (isNumber(docs[i].pages) ? docs[i].pages : 0) * copiesOf(docs[i]);
    return n;
  }

  function overAllowance(docs) {
    var al = S.allowance;
    return !!(al && isNumber(al.remaining_pages) && docs.length && pagesNeeded(docs) > al.remaining_pages);
  }

  function releaseBar(rel, chosen) {
    var o = options(chosen.length ? chosen : rel);
    var parts = [];
    var sws = [];
    if (o.monoOffered) {
      sws.push(toggle('sw-mono', 'Print in black and white', '', S.mono, false, function () {
        S.mono = !S.mono;
        drawDocuments(null);
      }));
    }
    if (o.duplexOffered) {
      var forced = o.duplexForced;
      sws.push(toggle('sw-duplex', '2-sided', forced ? 'Always on for your account' : '', forced || S.duplex, forced, function () {
        if (forced) return;
        S.duplex = !S.duplex;
        drawDocuments(null);
      }));
    }
    if (sws.length) parts.push(el('div', { className: 'sws' }, sws));

    var duplexOn = S.duplex || o.duplexForced;
    var monoOn = S.mono || o.monoForced;
    var summary;
    if (!chosen.length) {
      summary = 'Choose documents';
    } else {
      var t = totals(chosen, duplexOn);
      var bits = [counted(chosen.length, 'document') + ' selected'];
      if (t.known) {
        bits.push(counted(t.pages, 'page'));
        bits.push(counted(t.sheets, 'sheet'));
      }
      if (!t.known) bits.push('page count not known');
      else if (t.unknown) bits.push(counted(t.unknown, 'document') + ' of unknown length');
      if (monoOn) bits.push('black and white');
      summary = bits.join(' \u00b7 ');
    }
    parts.push(el('div', { className: 'sum', id: 'summary' }, summary));

    var over = overAllowance(chosen);
    var barErr = over ? QUOTA_TEXT : S.barError;
    if (barErr) parts.push(el('div', { className: 'barerr', id: 'bar-error', role: 'alert' }, barErr));

    parts.push(el('div', { className: 'acts' }, [
      button('Delete', 'del', askDelete, { id: 'delete', disabled: !chosen.length || S.busy }),
      button(chosen.length ? 'Print ' + counted(chosen.length, 'document') : 'Print', 'primary', printChosen,
        { id: 'print', disabled: !chosen.length || S.busy || over })
    ]));
    return el('div', { className: 'card bar', id: 'bar' }, parts);
  }

  function toggle(id, label, small, on, locked, onclick) {
    return el('button', {
      type: 'button', id: id, className: 'sw' + (on ? ' on' : ''), role: 'switch', 'aria-checked': on ? 'true' : 'false',
      disabled: locked, onclick: onclick
    }, [el('span', { className: 'lbl' }, [label, small ? el('small', null, small) : null]), el('span', { className: 'knob' })]);
  }

  function switches() {
    var body = {};
    if (S.mono) body.mono = true;
    if (S.duplex) body.duplex = true;
    return body;
  }

  function printChosen() {
    var ids = chosenIds();
    if (!ids.length || S.busy) return;
    if (overAllowance(chosenJobs())) {
      S.barError = QUOTA_TEXT;
      drawDocuments(null);
      return;
    }
    release({ ids: ids }, chosenJobs());
  }

  function printAll() {
    if (S.busy) return;
    var rel = releasable();
    if (!rel.length) return;
    var al = S.allowance;
    if (al && isNumber(al.remaining_pages) && pagesNeeded(rel) > al.remaining_pages) {
      S.barError = QUOTA_TEXT;
      drawDocuments(null);
      return;
    }
    release({ all: true }, rel);
  }

  function release(what, docs) {
    if (!MACHINE) {
      S.barError = 'This screen is not linked to a printer. Ask the office.';
      drawDocuments(null);
      return;
    }
    var body = switches();
    body.printer = MACHINE;
    if (what.all) body.all = true;
    else body.ids = what.ids;
    setBusy(true);
    S.barError = '';
    drawDocuments(null);
    call('POST', '/api/release', body, function (status, data) {
      setBusy(false);
      if (status === 409 && data.fault) {
        showFault(MACHINE, docs, false, data.fault);
      } else if (status === 403 && data.code === 'quota') {
        S.barError = data.error || QUOTA_TEXT;
        drawDocuments(null);
      } else if (status !== 200) {
        showDocuments({ text: errorOf(status, data), error: true });
      } else {
        S.chosen = {};
        showResult(list(data.results), MACHINE, docs);
      }
    });
  }

  function askDelete() {
    var ids = chosenIds();
    if (!ids.length || S.busy) return;
    confirmDialog({
      title: 'Delete ' + counted(ids.length, 'document') + '?',
      body: 'This can\'t be undone.',
      ok: 'Delete',
      okClass: 'danger',
      cancel: 'Keep',
      onOk: function () {
        setBusy(true);
        call('POST', '/api/cancel', { ids: ids }, function (status, data) {
          setBusy(false);
          S.chosen = {};
          if (status === 200) showDocuments({ text: 'Deleted.' });
          else showDocuments({ text: errorOf(status, data), error: true });
        });
      }
    });
  }

  /* ---------- fault view and moving ---------- */

  // A machine that needs attention: what happened, and other machines to
  // move the documents to. sent: the documents are already at the machine.
  function showFault(printerId, docs, sent, fault) {
    // The answer's status is fresher than the list's: the header shows it.
    var known = findPrinter(printerId);
    if (known && fault && fault.status) known.status = fault.status;
    var alts = list(fault && fault.alternates);
    if (alts.length) {
      drawFault(printerId, docs, sent, fault, alts);
      return;
    }
    call('GET', '/api/alternates?printer=' + encodeURIComponent(printerId || ''), null, function (status, data) {
      drawFault(printerId, docs, sent, fault, status === 200 ? list(data.alternates) : []);
    });
  }

  function drawFault(printerId, docs, sent, fault, alts) {
    var p = findPrinter(printerId);
    var status = (fault && fault.status) || (p && p.status) || null;
    var reason = reasonText(status);
    var rows = [];
    for (var i = 0; i < alts.length; i++) {
      (function (a) {
        var st = (a.status && a.status.state) || '';
        rows.push(el('div', { className: 'alt' }, [
          el('div', { className: 'aname' }, [placeName(a) || a.id,
            el('small', null, st === 'busy' ? 'Printing' : st === 'unknown' ? 'Available' : 'Ready')]),
          button('Move to this printer', 'primary', function () { move(a, docs, sent, false, null); }, { 'data-printer': a.id })
        ]));
      })(alts[i]);
    }
    if (!rows.length) rows.push(el('p', { className: 'small', id: 'no-alternates' }, 'No other printer is free right now.'));
    show('fault', el('div', { className: 'cols' }, [
      el('div', { className: 'main' }, [
        el('h1', { id: 'fault-title' }, reason ? reason + ' \u2014 check the printer display' : 'This printer needs attention'),
        el('p', { className: 'big' }, sent ? 'Your print job is paused.' : 'Your documents haven\'t been sent. They\'re still here.'),
        p ? el('p', { className: 'sub' }, placeName(p)) : null,
        button('Wait for this printer', '', function () { showDocuments(null); }, { id: 'wait' })
      ]),
      el('div', { className: 'side' }, el('div', { className: 'card', id: 'alternates' }, [el('h2', null, 'Print somewhere else'), rows]))
    ]));
  }

  function idsOf(docs) {
    var ids = [];
    for (var i = 0; i < docs.length; i++) ids.push(docs[i].id);
    return ids;
  }

  function move(alt, docs, sent, reprint, earlier) {
    if (S.busy) return;
    var body = switches();
    body.ids = idsOf(docs);
    body.printer = alt.id;
    if (sent) body.reprint = reprint;
    setBusy(true);
    call('POST', sent ? '/api/redirect' : '/api/release', body, function (status, data) {
      setBusy(false);
      if (status === 403 && data.code === 'quota') {
        S.barError = data.error || QUOTA_TEXT;
        showDocuments(null);
        return;
      }
      if (status === 409 && data.fault) {
        // The machine chosen has a fault too: say so there.
        showFault(alt.id, docs, sent, data.fault);
        return;
      }
      if (status !== 200) {
        showDocuments({ text: (data && data.error) || (status === 0 ? NET_ERROR : 'Couldn\'t move the documents.'), error: true });
        return;
      }
      var results = merge(earlier, list(data.results));
      if (sent && !reprint) {
        var doubtful = [];
        var errors = [];
        var anyPages = false;
        for (var i = 0; i < results.length; i++) {
          var r = results[i];
          if (r.error && r.state !== 'printed') {
            doubtful.push(r.id);
            errors.push(sentence(r.error));
            if (isNumber(r.pages_done) && r.pages_done > 0) anyPages = true;
          }
        }
        if (doubtful.length) {
          var again = [];
          for (var k = 0; k < docs.length; k++) if (doubtful.indexOf(docs[k].id) >= 0) again.push(docs[k]);
          confirmDialog({
            title: anyPages ? 'Some pages have already printed' : 'It may already have printed',
            body: errors.join(' ') + ' Print the whole document again on ' + (placeName(alt) || alt.id) + '?',
            ok: 'Print it again',
            cancel: 'Don\'t print',
            onOk: function () { move(alt, again, true, true, results); },
            onCancel: function () {
              S.chosen = {};
              showResult(results, alt.id, docs);
            }
          });
          return;
        }
      }
      S.chosen = {};
      showResult(results, alt.id, docs);
    });
  }

  // The second round's results replace the first round's for the same ids.
  function merge(earlier, later) {
    if (!earlier) return later;
    var out = [];
    for (var i = 0; i < earlier.length; i++) {
      var r = earlier[i];
      for (var j = 0; j < later.length; j++) if (later[j].id === r.id) r = later[j];
      out.push(r);
    }
    return out;
  }

  /* ---------- result screen ---------- */

  function showResult(results, printerId, docs) {
    var sent = 0;
    var lines = [];
    for (var i = 0; i < results.length; i++) {
      var r = results[i];
      if (!r.error) {
        sent++;
        continue;
      }
      var name = '';
      for (var k = 0; k < docs.length; k++) if (docs[k].id === r.id) name = docs[k].name || '';
      var text = name && String(r.error).indexOf(name) < 0 ? name + ': ' + r.error : r.error;
      lines.push(el('p', { className: 'error' }, text));
    }
    var p = findPrinter(printerId);
    var where = placeName(p) || 'the printer';
    stopCountdown();
    S.countdown = RESULT_SECONDS;
    show('result', el('div', { className: 'formwrap', style: 'max-width:640px' }, [
      el('h1', { id: 'result-title' }, sent ? 'Documents sent to printer' : 'Nothing was sent'),
      el('p', { className: 'big', id: 'result-line' },
        sent + (sent === 1 ? ' document' : ' documents') + ' sent to ' + where + '. Printing continues after you log out.'),
      el('div', { className: 'lines' }, lines),
      el('div', { className: 'row' }, [
        button('My documents', 'primary', function () {
          stopCountdown();
          showDocuments(null);
        }, { id: 'my-documents' }),
        button('Log out', '', function () { signOut(''); }, { id: 'result-logout' })
      ]),
      el('p', { className: 'countdown', id: 'countdown' }, countdownText())
    ]));
    S.countdownTimer = setInterval(function () {
      S.countdown--;
      if (S.countdown <= 0) {
        stopCountdown();
        signOut('');
        return;
      }
      var c = document.getElementById('countdown');
      if (c) {
        clear(c);
        add(c, countdownText());
      }
    }, 1000);
  }

  function countdownText() {
    return 'Logging out in ' + S.countdown + ' seconds.';
  }

  /* ---------- in-page confirmation ---------- */

  // A dialog with a title, an optional body, a cancel button and an OK
  // button that has the focus. Escape or a tap outside cancels.
  function confirmDialog(o) {
    closeDialog();
    var ok = button(o.ok || 'OK', o.okClass || 'primary', function () { answerDialog(true); }, { id: 'dialog-ok' });
    var cancel = button(o.cancel || 'Cancel', '', function () { answerDialog(false); }, { id: 'dialog-cancel' });
    var box = el('div', { className: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'dialog-title' }, [
      el('h2', { id: 'dialog-title' }, o.title),
      o.body ? el('p', { id: 'dialog-body' }, o.body) : null,
      el('div', { className: 'acts' }, [cancel, ok])
    ]);
    var scrim = el('div', { className: 'scrim', id: 'dialog' }, box);
    scrim.addEventListener('click', function (e) {
      if (e.target === scrim) answerDialog(false);
    }, false);
    S.dialog = { node: scrim, onOk: o.onOk, onCancel: o.onCancel };
    dialogsEl.appendChild(scrim);
    try {
      ok.focus();
    } catch (e) { /* nothing */ }
  }

  // Takes the dialog away without its actions (a new view, a sign-out).
  function closeDialog() {
    var d = S.dialog;
    S.dialog = null;
    if (d && d.node.parentNode) d.node.parentNode.removeChild(d.node);
    return d;
  }

  // The person answered: OK or cancel (a button, Escape, a tap outside).
  function answerDialog(ok) {
    var d = closeDialog();
    if (!d) return;
    if (ok && d.onOk) d.onOk();
    if (!ok && d.onCancel) d.onCancel();
  }

  /* ---------- global input ---------- */

  function onPress(e) {
    if (S.countdownTimer) stopCountdown();
    if (S.token) restartIdle();
    else if (S.quietTimer) restartQuiet();
    if (!S.token) {
      var t = e && e.target;
      if (!isTextField(t)) {
        // After the tap's own click has run, give the reader its input back.
        setTimeout(function () {
          if (!isTextField(document.activeElement)) focusCard();
        }, 0);
      }
    }
  }

  document.addEventListener('mousedown', onPress, true);
  document.addEventListener('touchstart', onPress, true);

  // A key on a keyboard acts as the PIN view's own keys: digits, Backspace
  // deletes, Enter is OK.
  function pinKeyboard(e) {
    var key = e.key || '';
    var code = e.keyCode || 0;
    if (/^[0-9]$/.test(key)) pinDigit(key);
    else if (key === 'Backspace' || code === 8) pinDelete();
    else if (key === 'Enter' || code === 13) pinSignIn();
    else return false;
    return true;
  }

  document.addEventListener('keydown', function (e) {
    if (S.token) restartIdle();
    else if (S.quietTimer) restartQuiet();
    var key = e.key || '';
    if ((key === 'Escape' || key === 'Esc' || e.keyCode === 27) && S.dialog) {
      answerDialog(false);
      if (e.preventDefault) e.preventDefault();
      return;
    }
    if (S.view === 'pin' && !S.token && !S.dialog && !e.ctrlKey && !e.altKey && !e.metaKey && pinKeyboard(e)) {
      if (e.preventDefault) e.preventDefault();
      if (e.stopPropagation) e.stopPropagation();
    }
  }, true);

  cardEl.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' || e.keyCode === 13) {
      if (e.preventDefault) e.preventDefault();
      var text = String(cardEl.value || '').replace(/^\s+|\s+$/g, '');
      cardEl.value = '';
      if (text.length >= 4) cardRead(text);
    }
  }, false);

  window.addEventListener('resize', fitBar, false);

  /* ---------- start ---------- */

  loadSite(function () {
    if (!MACHINE) {
      showPicker();
      startSiteTimer();
      return;
    }
    showSignIn('');
    startSiteTimer();
  });
})();
