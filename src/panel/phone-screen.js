/* Release from a phone, on the copier's screen: while nobody is signed in
 * here the screen asks every few seconds what to show beside the sign-in
 * choices: a QR code with a fresh code for this printer (drawn by the
 * server), "Releasing from a phone…" while a phone that used the code is
 * choosing, and then that phone's results as the result screen. Loaded
 * after documents.js.
 */
(function () {
  'use strict';

  var app = window.tarnweyPanel;
  var MACHINE = app.MACHINE, S = app.S, el = app.el, button = app.button, list = app.list, call = app.call,
      show = app.show;

  var POLL_MS = 2000;
  // Someone at the screen chose to sign in here while a phone was busy:
  // the phone's state no longer takes the screen until that phone is done.
  var aside = false;

  // The views the phone's state may replace: nobody is at the screen.
  function idleView() {
    return !S.token && (S.view === 'signin' || S.view === 'phone');
  }

  function showPhone() {
    show('phone', el('div', { className: 'formwrap', style: 'max-width:640px' }, [
      el('h1', { id: 'phone-title' }, 'Releasing from a phone\u2026'),
      el('p', { className: 'big' }, 'The documents chosen on the phone print on this machine.'),
      el('p', { className: 'sub' }, 'This screen is ready again when the phone is done.'),
      el('div', { className: 'row' }, [
        button('Sign in here instead', '', function () {
          aside = true;
          app.showSignIn('');
        }, { id: 'phone-signin' })
      ])
    ]));
  }

  function onScreen(data) {
    var qr = data.state === 'code' && typeof data.qr === 'string' ? data.qr : '';
    var result = data.result;
    if (result && typeof result.seq === 'number') {
      // The first answer after the page loaded only says where the count
      // stands: an older phone's results are not shown again.
      var fresh = S.phoneSeq !== null && result.seq > S.phoneSeq;
      S.phoneSeq = result.seq;
      if (fresh && idleView()) {
        S.phoneQr = qr;
        var outcome = result.outcome || {};
        app.showResult(list(outcome.results), MACHINE, [], true);
        return;
      }
    } else if (S.phoneSeq === null) {
      S.phoneSeq = 0;
    }
    var was = S.phoneQr;
    S.phoneQr = qr;
    if (!idleView()) return;
    if (data.state === 'phone') {
      if (S.view !== 'phone' && !aside) showPhone();
      return;
    }
    aside = false;
    if (S.view === 'phone') {
      app.showSignIn('');
      return;
    }
    if (qr === was) return;
    var img = document.getElementById('phone-qr');
    if (img && qr) {
      img.src = qr;
    } else {
      app.showSignIn(S.lastNote || '');
    }
  }

  function poll() {
    if (!MACHINE || S.token) return;
    call('GET', '/api/phone/screen?printer=' + encodeURIComponent(MACHINE), null, function (status, data) {
      if (status === 200) onScreen(data);
    });
  }

  function startPhonePoll() {
    if (!MACHINE || S.phoneTimer) return;
    poll();
    S.phoneTimer = setInterval(poll, POLL_MS);
  }

  app.startPhonePoll = startPhonePoll;
})();
