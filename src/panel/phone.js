/* Release from a phone: the small page a release screen's QR code opens
 * (/p/<code>). The person signs in with their user name and password or
 * their PIN, sees their held documents (with first-page previews when the
 * server has them) and their page allowance, and releases them to the
 * printer of the code, with the same results and texts as at the screen.
 * The session ends at the result's "Done" (or after two minutes unused, on
 * the server). Server texts go in as text only.
 */
(function () {
  'use strict';

  var NET_ERROR = "Can't reach the print server. Check the network and try again.";
  var GENERIC_ERROR = 'Something went wrong. Try again.';
  var QUOTA_TEXT = 'Not enough pages left \u2014 ask for more in your Tarnwey portal';
  var SIGNED_OUT = 'You were signed out. Scan the code on the copier\'s screen again.';
  // The screen's file-type badges and fault texts (labels.js).
  var badgeFor = window.tarnweyLabels.badgeFor;
  var reasonText = window.tarnweyLabels.reasonText;

  var CODE = decodeURIComponent(String(window.location.pathname).replace(/^\/p\//, '').replace(/\/.*$/, ''));
  var S = { start: null, token: '', user: null, jobs: [], chosen: {}, allowance: null, busy: false, method: '', previews: [] };
  var viewEl = document.getElementById('view');
  var barEl = document.getElementById('bar');
  var machineEl = document.getElementById('machine');

  /* ---------- small helpers ---------- */

  function el(tag, attrs, children) {
    var n = document.createElement(tag);
    var k;
    if (attrs) {
      for (k in attrs) {
        if (!Object.prototype.hasOwnProperty.call(attrs, k) || attrs[k] === null || attrs[k] === undefined) continue;
        if (k === 'className') n.className = attrs[k];
        else if (k === 'onclick') n.addEventListener('click', attrs[k], false);
        else n.setAttribute(k, attrs[k]);
      }
    }
    add(n, children);
    return n;
  }

  function add(parent, children) {
    if (children === null || children === undefined) return;
    if (Object.prototype.toString.call(children) === '[object Array]') {
      for (var i = 0; i < children.length; i++) add(parent, children[i]);
    } else if (typeof children === 'string' || typeof children === 'number') {
      parent.appendChild(document.createTextNode(String(children)));
    } else {
      parent.appendChild(children);
    }
  }

  function clear(n) {
    while (n.firstChild) n.removeChild(n.firstChild);
  }

  function button(label, cls, onclick, attrs) {
    var a = attrs || {};
    a.className = 'btn' + (cls ? ' ' + cls : '');
    a.type = 'button';
    a.onclick = onclick;
    return el('button', a, label);
  }

  function counted(n, word) {
    return n + ' ' + word + (n === 1 ? '' : 's');
  }

  function list(v) {
    return Object.prototype.toString.call(v) === '[object Array]' ? v : [];
  }

  function placeName(p) {
    if (!p) return '';
    var parts = [];
    if (p.location) parts.push(p.location);
    if (p.name) parts.push(p.name);
    return parts.join(' \u00b7 ');
  }

  function errorOf(status, data) {
    if (data && typeof data.error === 'string' && data.error) return data.error;
    return status === 0 ? NET_ERROR : GENERIC_ERROR;
  }

  function show(nodes) {
    forgetPreviews();
    clear(viewEl);
    clear(barEl);
    add(viewEl, nodes);
    window.scrollTo(0, 0);
  }

  function message(text, isError) {
    return text ? el('div', { className: isError ? 'error' : 'note', role: isError ? 'alert' : 'status' }, text) : null;
  }

  /* ---------- talking to the server ---------- */

  function call(method, path, body, cb) {
    var xhr = new XMLHttpRequest();
    var token = S.token;
    xhr.open(method, path, true);
    if (token) xhr.setRequestHeader('Authorization', 'Bearer ' + token);
    if (method === 'POST') xhr.setRequestHeader('Content-Type', 'application/json');
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) return;
      var data = {};
      try {
        data = JSON.parse(xhr.responseText) || {};
      } catch (e) {
        data = {};
      }
      if (xhr.status === 0) data = { error: NET_ERROR };
      if (xhr.status === 401 && token) {
        S.token = '';
        showEnd(SIGNED_OUT, true);
        return;
      }
      cb(xhr.status, data);
    };
    xhr.send(method === 'POST' ? JSON.stringify(body || {}) : null);
  }

  // A first-page preview: fetched with the session (an <img> alone could
  // not send it) and shown from memory.
  function loadPreview(img, id) {
    var xhr = new XMLHttpRequest();
    xhr.open('GET', '/api/jobs/' + id + '/preview', true);
    xhr.setRequestHeader('Authorization', 'Bearer ' + S.token);
    xhr.responseType = 'blob';
    xhr.onload = function () {
      if (xhr.status !== 200 || !window.URL || !img.parentNode) return;
      var url = window.URL.createObjectURL(xhr.response);
      S.previews.push(url);
      img.src = url;
      img.style.display = '';
    };
    xhr.send(null);
  }

  function forgetPreviews() {
    for (var i = 0; i < S.previews.length; i++) window.URL.revokeObjectURL(S.previews[i]);
    S.previews = [];
  }

  /* ---------- the code and the sign-in ---------- */

  function start() {
    call('POST', '/api/phone/start', { code: CODE }, function (status, data) {
      if (status !== 200) {
        showEnd(errorOf(status, data), true);
        return;
      }
      S.start = data;
      clear(machineEl);
      add(machineEl, placeName(data.printer));
      var lg = data.logins || {};
      showSignIn(lg.password ? 'password' : 'pin', '');
    });
  }

  function showSignIn(method, error) {
    var lg = (S.start && S.start.logins) || {};
    S.method = method;
    var tabs = [];
    if (lg.password && lg.pin) {
      tabs.push(button('Password', method === 'password' ? 'on' : '', function () { showSignIn('password', ''); }, { id: 'tab-password' }));
      tabs.push(button('PIN', method === 'pin' ? 'on' : '', function () { showSignIn('pin', ''); }, { id: 'tab-pin' }));
    }
    if (!lg.password && !lg.pin) {
      showEnd('Sign-in from a phone is not open here. Ask the office.', true);
      return;
    }
    var fields = method === 'password' ? [
      el('label', { 'for': 'username' }, 'Username'),
      el('input', { type: 'text', id: 'username', autocomplete: 'username', autocapitalize: 'off', spellcheck: 'false' }),
      el('label', { 'for': 'password' }, 'Password'),
      el('input', { type: 'password', id: 'password', autocomplete: 'current-password' })
    ] : [
      el('label', { 'for': 'pin' }, 'PIN'),
      el('input', { type: 'password', id: 'pin', inputmode: 'numeric', autocomplete: 'off', maxlength: '12' })
    ];
    var form = el('form', { id: 'signin-form' }, [fields, button(S.busy ? 'Signing in\u2026' : 'Sign in', 'primary', null, { id: 'signin', type: 'submit' })]);
    form.querySelector('#signin').type = 'submit';
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      signIn();
    }, false);
    show([
      el('h1', null, 'Print here from your phone'),
      el('p', { className: 'sub' }, 'Sign in to release your documents to ' + (placeName(S.start && S.start.printer) || 'this printer') + '.'),
      tabs.length ? el('div', { className: 'tabs' }, tabs) : null,
      message(error, true),
      form
    ]);
  }

  function value(id) {
    var n = document.getElementById(id);
    return n ? String(n.value || '') : '';
  }

  function signIn() {
    if (S.busy) return;
    var body = { code: CODE, method: S.method };
    if (S.method === 'password') {
      body.username = value('username');
      body.secret = value('password');
      if (!body.username || !body.secret) return;
    } else {
      body.secret = value('pin');
      if (body.secret.length < 4) return;
    }
    S.busy = true;
    call('POST', '/api/phone/login', body, function (status, data) {
      S.busy = false;
      if (status === 200 && data.token) {
        S.token = data.token;
        S.user = data;
        showDocuments('');
      } else if (data.code === 'code_refused') {
        showEnd(errorOf(status, data), true);
      } else if (status === 401 && S.method === 'pin') {
        showSignIn('pin', 'PIN not recognised. Try again.');
      } else {
        showSignIn(S.method, errorOf(status, data));
      }
    });
  }

  /* ---------- documents ---------- */

  function releasable(j) {
    return j.state === 'held' || j.state === 'failed';
  }

  function showDocuments(msg, isError) {
    call('GET', '/api/jobs', null, function (status, data) {
      if (status !== 200) {
        show(message(errorOf(status, data), true));
        return;
      }
      S.jobs = list(data.jobs);
      S.allowance = data.allowance || null;
      var keep = {};
      for (var i = 0; i < S.jobs.length; i++) if (releasable(S.jobs[i]) && S.chosen[S.jobs[i].id]) keep[S.jobs[i].id] = true;
      S.chosen = keep;
      drawDocuments(msg, isError);
    });
  }

  function docs() {
    var out = [];
    for (var i = 0; i < S.jobs.length; i++) if (releasable(S.jobs[i])) out.push(S.jobs[i]);
    return out;
  }

  function chosenDocs() {
    var rel = docs();
    var out = [];
    for (var i = 0; i < rel.length; i++) if (S.chosen[rel[i].id]) out.push(rel[i]);
    return out;
  }

  function pagesOf(list_) {
    var n = 0;
    for (var i = 0; i < list_.length; i++) n += (list_[i].pages || 0) * Math.max(1, list_[i].copies || 1);
    return n;
  }

  function docItem(j) {
    var on = !!S.chosen[j.id];
    var tags = [];
    if (j.pages) tags.push(counted(j.pages, 'page'));
    if (j.copies > 1) tags.push(j.copies + ' copies');
    if (j.colour_mode === 'monochrome') tags.push('Black and white');
    if (j.state === 'failed') tags.push('Not printed');
    var picture;
    if (j.preview) {
      picture = el('img', { className: 'thumb', alt: '', style: 'display:none' });
      loadPreview(picture, j.id);
    }
    return el('div', { className: 'doc' + (on ? ' on' : ''), role: 'checkbox', 'aria-checked': on ? 'true' : 'false',
      'data-id': String(j.id), onclick: function () {
        if (S.chosen[j.id]) delete S.chosen[j.id];
        else S.chosen[j.id] = true;
        drawDocuments('');
      } }, [
      el('span', { className: 'tick' }, on ? '\u2713' : ''),
      picture || el('span', { className: 'badge', style: 'background:' + badgeFor(j.name).colour }, badgeFor(j.name).label),
      el('div', null, [el('div', { className: 'name' }, j.name || ''), el('div', { className: 'tags' }, tags.join(' \u00b7 '))])
    ]);
  }

  function drawDocuments(msg, isError) {
    var rel = docs();
    var nodes = [el('h1', null, 'Your documents')];
    var a = S.allowance;
    if (a && typeof a.remaining_pages === 'number') {
      var left = a.remaining_pages;
      nodes.push(el('span', { className: 'pill' + (left === 0 ? ' bad' : left < 20 ? ' warn' : ''), id: 'allowance' },
        left === 0 ? 'No pages remaining' : counted(left, 'page') + ' remaining'));
    }
    nodes.push(message(msg, isError));
    if (!rel.length) {
      nodes.push(el('h2', null, 'No documents waiting'));
      nodes.push(el('p', { className: 'sub' }, 'Print to the Tarnwey queue from your computer, then sign in here to collect it.'));
      nodes.push(button('Done', 'primary', done, { id: 'done' }));
      show(nodes);
      return;
    }
    var items = [];
    for (var i = 0; i < rel.length; i++) items.push(docItem(rel[i]));
    nodes.push(el('div', { id: 'docs' }, items));
    show(nodes);

    var chosen = chosenDocs();
    var over = a && typeof a.remaining_pages === 'number' && chosen.length && pagesOf(chosen) > a.remaining_pages;
    var summary = chosen.length ? counted(chosen.length, 'document') + ' selected \u00b7 ' + counted(pagesOf(chosen), 'page') : 'Choose documents';
    add(barEl, el('div', { className: 'bar' }, el('div', { className: 'inner' }, [
      el('div', { className: 'summary', id: 'summary' }, over ? QUOTA_TEXT : summary),
      button(chosen.length ? 'Print ' + counted(chosen.length, 'document') : 'Print', 'primary', release,
        { id: 'print', disabled: !chosen.length || over || S.busy ? 'disabled' : null })
    ])));
  }

  function release() {
    var chosen = chosenDocs();
    if (!chosen.length || S.busy) return;
    var ids = [];
    for (var i = 0; i < chosen.length; i++) ids.push(chosen[i].id);
    S.busy = true;
    drawDocuments('');
    call('POST', '/api/release', { ids: ids, printer: S.start.printer.id }, function (status, data) {
      S.busy = false;
      if (status === 409 && data.fault) {
        showFault(data.fault);
      } else if (status === 403 && data.code === 'quota') {
        drawDocuments(data.error || QUOTA_TEXT, true);
      } else if (status !== 200) {
        showDocuments(errorOf(status, data), true);
      } else {
        S.chosen = {};
        showResult(list(data.results), chosen);
      }
    });
  }

  /* ---------- outcomes ---------- */

  function showFault(fault) {
    var reason = reasonText(fault.status);
    var alts = list(fault.alternates);
    var rows = [];
    for (var i = 0; i < alts.length; i++) rows.push(el('div', { className: 'alt' }, placeName(alts[i])));
    show([
      el('h1', { id: 'fault-title' }, reason ? reason + ' \u2014 check the printer display' : 'This printer needs attention'),
      el('p', { className: 'sub' }, 'Your documents haven\'t been sent. They\'re still here.'),
      el('h2', null, 'Print somewhere else'),
      alts.length ? el('p', { className: 'sub' }, 'Sign in at one of these printers to release them there:') : el('p', { className: 'sub' }, 'No other printer is free right now.'),
      rows,
      button('Wait for this printer', 'primary', function () { showDocuments(''); }, { id: 'wait' }),
      button('Done', '', done, { id: 'done' })
    ]);
  }

  function showResult(results, chosen) {
    var sent = 0;
    var lines = [];
    for (var i = 0; i < results.length; i++) {
      var r = results[i];
      if (!r.error) {
        sent++;
        continue;
      }
      var name = '';
      for (var k = 0; k < chosen.length; k++) if (chosen[k].id === r.id) name = chosen[k].name || '';
      lines.push(el('p', { className: 'error' }, name && String(r.error).indexOf(name) < 0 ? name + ': ' + r.error : r.error));
    }
    var where = placeName(S.start && S.start.printer) || 'the printer';
    show([
      el('h1', { id: 'result-title' }, sent ? 'Documents sent to printer' : 'Nothing was sent'),
      el('p', { id: 'result-line' }, sent + (sent === 1 ? ' document' : ' documents') + ' sent to ' + where + '. Printing continues after you log out.'),
      lines,
      button('Done', 'primary', done, { id: 'done' })
    ]);
  }

  function done() {
    var token = S.token;
    S.token = '';
    if (token) {
      var xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/logout', true);
      xhr.setRequestHeader('Authorization', 'Bearer ' + token);
      xhr.setRequestHeader('Content-Type', 'application/json');
      xhr.send('{}');
    }
    showEnd('You\'re signed out. You can close this page.', false);
  }

  function showEnd(text, isError) {
    show([el('h1', null, isError ? 'Print from your phone' : 'Done'), message(text, isError)]);
  }

  start();
})();
