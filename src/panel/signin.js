/* Signing in and out on the release screen: the sign-in view, a card read,
 * the PIN pad, the password form, linking an unknown card to the person who
 * signs in next, and the sign-out that forgets the session. Loaded after
 * views.js.
 */
(function () {
  'use strict';

  var app = window.tarnweyPanel;
  var NET_ERROR = app.NET_ERROR, MACHINE = app.MACHINE, S = app.S, cardEl = app.cardEl, el = app.el, add = app.add,
      button = app.button, clear = app.clear, counted = app.counted, findPrinter = app.findPrinter,
      logins = app.logins, errorOf = app.errorOf, call = app.call, loadSite = app.loadSite,
      stopSiteTimer = app.stopSiteTimer, startSiteTimer = app.startSiteTimer, stopIdle = app.stopIdle,
      restartIdle = app.restartIdle, setBusy = app.setBusy, stopCountdown = app.stopCountdown,
      renderHeader = app.renderHeader, show = app.show, cardOn = app.cardOn;

  var PIN_MAX = 12;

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
    var cards = [];
    if (others.length) {
      cards.push(el('div', { className: 'card other' }, [
        el('h2', null, 'Other ways to sign in'),
        el('div', { className: 'stack' }, others)
      ]));
    }
    // Release from a phone: the code phone-screen.js keeps current.
    if (S.phoneQr) {
      cards.push(el('div', { className: 'card phone', id: 'phone-card' }, [
        el('img', { src: S.phoneQr, alt: 'QR code to release from your phone', id: 'phone-qr', className: 'qr' }),
        el('div', null, [el('h2', null, 'Use your phone'), el('p', { className: 'sub' }, 'Scan the code, sign in on your phone and release your documents to this printer.')])
      ]));
    }
    var side = cards.length ? el('div', { className: cards.length > 1 ? 'side two' : 'side' }, cards) : null;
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
      app.showDocuments(null);
      return;
    }
    linkCard(card, false);
  }

  function linkCard(card, replace) {
    setBusy(true);
    call('POST', '/api/link-card', { card: card, replace: replace }, function (status, data) {
      setBusy(false);
      if (status === 409 && data.code === 'has_card' && !replace) {
        app.confirmDialog({
          title: 'Use this card instead?',
          body: 'You already have a card linked. Your old card will stop working.',
          ok: 'Use this card',
          cancel: 'Keep my old card',
          onOk: function () { linkCard(card, true); },
          onCancel: function () { app.showDocuments({ text: 'Your old card is still linked.' }); }
        });
        return;
      }
      if (status === 200) app.showDocuments({ text: 'Card linked. You can now use this card to sign in.' });
      else app.showDocuments({ text: errorOf(status, data), error: true });
    });
  }

  function signOut(message) {
    app.closeDialog();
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
    S.previews = {};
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

  app.showSignIn = showSignIn;
  app.cardRead = cardRead;
  app.pinSignIn = pinSignIn;
  app.pinDigit = pinDigit;
  app.pinDelete = pinDelete;
  app.signOut = signOut;
})();
