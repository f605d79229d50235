/* The release screen: signs people in at a copier (card, PIN or password),
 * lists their waiting documents, releases them to this machine, offers other
 * machines when this one has a fault, links new cards, and signs people out
 * after a minute without use.
 *
 * Copier browsers are often old WebKit: the screen's scripts are plain ES5
 * (var, function expressions, XMLHttpRequest, no promises or arrow functions)
 * and use no browser dialogs. Texts from the server (names, errors) are always
 * inserted as text nodes, never as markup.
 *
 * The screen is the scripts that index.html loads in this order: labels.js
 * (the type badges and fault texts the phone page shows too, on
 * window.tarnweyLabels), base.js, views.js, signin.js, documents.js,
 * phone-screen.js, start.js. Each runs in a closure of its own; from base.js
 * on they share one object, window.tarnweyPanel, which this file sets up.
 * A file copies what it needs from the files before it into locals at its
 * top, calls what a later file provides through the shared object (it exists
 * only once that file has run), and puts what other files use on the object
 * at its end. Nothing else becomes global.
 *
 * This file holds the page's state, the small helpers (elements, texts,
 * documents' fields, times, badges), the calls to the panel API and reading
 * of the site, and the timers: the site re-read while nobody is signed in,
 * the idle minute of a signed-in person and the quiet minute of a signed-out
 * screen.
 */
(function () {
  'use strict';

  var app = window.tarnweyPanel = {};

  var NET_ERROR = "Can't reach the print server. Check the network and try again.";
  var GENERIC_ERROR = 'Something went wrong. Try again.';
  var IDLE_MS = 60000;
  var SITE_MS = 30000;
  var EMPTY_SITE = { site: '', provider: '', logins: { card: false, pin: false, password: false }, printers: [], hold_hours: 12 };

  var badgeFor = window.tarnweyLabels.badgeFor;
  var reasonText = window.tarnweyLabels.reasonText;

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
    dialog: null,
    previews: {},      // first-page pictures by job id (documents.js)
    phoneQr: '',       // the QR code (a data: address) for release from a phone; '' when not offered
    phoneSeq: null,    // the last phone release result shown (null: none seen yet)
    phoneTimer: null
  };

  var cardEl = document.getElementById('cardin');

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
        app.signOut('You were signed out.');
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
          app.showPicker();
        } else {
          app.renderHeader();
          if (S.view === 'signin') app.showSignIn(S.lastNote || '');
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
      app.signOut('Signed out after a minute without use.');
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
    if (S.token || S.view === 'signin' || S.view === 'picker' || S.view === 'phone') return;
    S.quietTimer = setTimeout(function () {
      S.quietTimer = null;
      if (S.token) return;
      S.gen++;  // a sign-in sent before is answered to nobody
      setBusy(false);
      app.showSignIn('');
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

  app.NET_ERROR = NET_ERROR;
  app.MACHINE = MACHINE;
  app.S = S;
  app.cardEl = cardEl;
  app.el = el;
  app.add = add;
  app.button = button;
  app.clear = clear;
  app.counted = counted;
  app.placeName = placeName;
  app.isNumber = isNumber;
  app.list = list;
  app.machine = machine;
  app.findPrinter = findPrinter;
  app.logins = logins;
  app.isReleasable = isReleasable;
  app.atPrinter = atPrinter;
  app.copiesOf = copiesOf;
  app.pagesKnown = pagesKnown;
  app.twoSided = twoSided;
  app.when = when;
  app.parseTime = parseTime;
  app.badgeFor = badgeFor;
  app.reasonText = reasonText;
  app.sentence = sentence;
  app.errorOf = errorOf;
  app.call = call;
  app.loadSite = loadSite;
  app.stopSiteTimer = stopSiteTimer;
  app.startSiteTimer = startSiteTimer;
  app.stopIdle = stopIdle;
  app.restartIdle = restartIdle;
  app.restartQuiet = restartQuiet;
  app.setBusy = setBusy;
  app.stopCountdown = stopCountdown;
})();
