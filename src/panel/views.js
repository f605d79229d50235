/* The release screen's frame: the header (machine, its status, the person
 * signed in), the footer, the drawing of a view in place of the last one with
 * the card reader's focus, and the machine picker shown when the screen's
 * address names no machine. Loaded after base.js.
 */
(function () {
  'use strict';

  var app = window.tarnweyPanel;
  var NET_ERROR = app.NET_ERROR, S = app.S, cardEl = app.cardEl, el = app.el, add = app.add, button = app.button,
      clear = app.clear, placeName = app.placeName, list = app.list, machine = app.machine, logins = app.logins,
      restartQuiet = app.restartQuiet;

  var viewEl = document.getElementById('view');
  var metaEl = document.getElementById('meta');
  var topActionsEl = document.getElementById('top-actions');
  var footEl = document.getElementById('foot');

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
      add(topActionsEl, button('Log out', 'logout', function () { app.signOut(''); }, { id: 'logout' }));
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
    app.closeDialog();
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

  app.renderHeader = renderHeader;
  app.show = show;
  app.cardOn = cardOn;
  app.focusCard = focusCard;
  app.isTextField = isTextField;
  app.messageNode = messageNode;
  app.showPicker = showPicker;
})();
