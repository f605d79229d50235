/* The end of a release and the screen's start: the result view with its
 * sign-out countdown, the in-page confirmation dialog, the page-wide input
 * (presses restart the idle and quiet minutes, the keyboard on the PIN view,
 * the card reader's input), and the first reading of the site. Loaded last.
 */
(function () {
  'use strict';

  var app = window.tarnweyPanel;
  var MACHINE = app.MACHINE, S = app.S, cardEl = app.cardEl, el = app.el, add = app.add, button = app.button,
      clear = app.clear, placeName = app.placeName, findPrinter = app.findPrinter, loadSite = app.loadSite,
      startSiteTimer = app.startSiteTimer, restartIdle = app.restartIdle, restartQuiet = app.restartQuiet,
      stopCountdown = app.stopCountdown, show = app.show, focusCard = app.focusCard, isTextField = app.isTextField,
      showPicker = app.showPicker, showSignIn = app.showSignIn, cardRead = app.cardRead, pinSignIn = app.pinSignIn,
      pinDigit = app.pinDigit, pinDelete = app.pinDelete, signOut = app.signOut, showDocuments = app.showDocuments,
      fitBar = app.fitBar;

  var RESULT_SECONDS = 20;
  var dialogsEl = document.getElementById('dialogs');

  /* ---------- result screen ---------- */

  // fromPhone: the results of a release made on a phone with this screen's
  // code; nobody is signed in here, so the only way on is "Done".
  function showResult(results, printerId, docs, fromPhone) {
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
      el('div', { className: 'row' }, fromPhone ? [
        button('Done', 'primary', function () { signOut(''); }, { id: 'result-done' })
      ] : [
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

  // A dialog with a title, an optional body or picture (image: its URL),
  // a cancel button (none with cancel: false) and an OK button that has
  // the focus. Escape or a tap outside cancels.
  function confirmDialog(o) {
    closeDialog();
    var ok = button(o.ok || 'OK', o.okClass || 'primary', function () { answerDialog(true); }, { id: 'dialog-ok' });
    var cancel = o.cancel === false ? null :
      button(o.cancel || 'Cancel', '', function () { answerDialog(false); }, { id: 'dialog-cancel' });
    var box = el('div', { className: 'dialog' + (o.image ? ' picture' : ''), role: 'dialog', 'aria-modal': 'true',
      'aria-labelledby': 'dialog-title' }, [
      el('h2', { id: 'dialog-title' }, o.title),
      o.body ? el('p', { id: 'dialog-body' }, o.body) : null,
      o.image ? el('img', { className: 'big', id: 'dialog-image', src: o.image, alt: o.imageAlt || '' }) : null,
      el('div', { className: 'acts' }, cancel ? [cancel, ok] : [ok])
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
    app.startPhonePoll();
  });

  app.showResult = showResult;
  app.confirmDialog = confirmDialog;
  app.closeDialog = closeDialog;
})();
