/* The documents of the person signed in: the list, the selection, the
 * release bar with its switches and page totals, printing, deleting, and the
 * fault view that offers other machines and moves documents there (asking
 * before a document that may have printed is printed again), and the
 * pictures of first pages in the list. Loaded after signin.js.
 */
(function () {
  'use strict';

  var app = window.tarnweyPanel;
  var NET_ERROR = app.NET_ERROR, MACHINE = app.MACHINE, S = app.S, el = app.el, button = app.button,
      counted = app.counted, placeName = app.placeName, isNumber = app.isNumber, list = app.list,
      machine = app.machine, findPrinter = app.findPrinter, isReleasable = app.isReleasable,
      atPrinter = app.atPrinter, copiesOf = app.copiesOf, pagesKnown = app.pagesKnown, twoSided = app.twoSided,
      when = app.when, parseTime = app.parseTime, badgeFor = app.badgeFor, reasonText = app.reasonText,
      sentence = app.sentence, errorOf = app.errorOf, call = app.call, setBusy = app.setBusy, show = app.show,
      messageNode = app.messageNode;

  var QUOTA_TEXT = 'Not enough pages left \u2014 ask for more in your Tarnwey portal';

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
    askVisiblePreviews();
  }

  /* ---------- previews ---------- */

  // The first page of a document as a small picture in place of its
  // file-type badge: asked for only once its place in the list is on
  // screen, two at a time, and put in place as each arrives (the list does
  // not wait). S.previews[id] is 'asked', 'none' (the badge stays) or the
  // picture as a data: URL, kept until sign-out. A tap on a picture shows
  // it larger.
  var PREVIEWS_AT_ONCE = 2;
  var previewWaiting = [];
  var previewsAsked = 0;
  var previewScroll = null;

  function isPicture(p) {
    return typeof p === 'string' && p.indexOf('data:') === 0;
  }

  function thumb(j, url) {
    return el('img', {
      className: 'thumb', src: url, alt: 'First page of ' + (j.name || 'the document'), 'data-thumb': j.id,
      onclick: function (e) {
        // The picture opens larger; the row around it is not chosen.
        e.stopPropagation();
        e.preventDefault();
        app.confirmDialog({ title: j.name || 'Document', image: url, imageAlt: 'First page of ' + (j.name || 'the document'),
          ok: 'Close', cancel: false });
      }
    });
  }

  function onScreen(node) {
    var r = node.getBoundingClientRect();
    var h = window.innerHeight || document.documentElement.clientHeight;
    return r.bottom > 0 && r.top < h && (r.width > 0 || r.height > 0);
  }

  function askVisiblePreviews() {
    if (!S.token || !document.querySelectorAll) return;
    var waiting = document.querySelectorAll('[data-preview]');
    for (var i = 0; i < waiting.length; i++) {
      var id = waiting[i].getAttribute('data-preview');
      if (S.previews[id] || !onScreen(waiting[i])) continue;
      S.previews[id] = 'asked';
      previewWaiting.push(id);
    }
    nextPreview();
  }

  function nextPreview() {
    while (previewsAsked < PREVIEWS_AT_ONCE && previewWaiting.length) fetchPreview(previewWaiting.shift());
  }

  function fetchPreview(id) {
    var gen = S.gen;
    var xhr = new XMLHttpRequest();
    var done = false;
    previewsAsked++;
    function finish(status, blob) {
      if (done) return;
      done = true;
      previewsAsked--;
      if (gen !== S.gen) {
        nextPreview();
        return;
      }
      if (status === 200 && blob && window.FileReader) {
        var reader = new FileReader();
        reader.onload = function () {
          if (gen !== S.gen) return;
          S.previews[id] = String(reader.result);
          placePreview(id);
        };
        reader.onerror = function () { if (gen === S.gen) S.previews[id] = 'none'; };
        reader.readAsDataURL(blob);
      } else if (status === 503 || status === 0) {
        // Busy, or the network: asked again a little later if still on screen.
        delete S.previews[id];
        setTimeout(askVisiblePreviews, 5000);
      } else {
        S.previews[id] = 'none';
      }
      nextPreview();
    }
    try {
      xhr.open('GET', '/api/jobs/' + encodeURIComponent(id) + '/preview', true);
      xhr.setRequestHeader('Authorization', 'Bearer ' + S.token);
      xhr.responseType = 'blob';
      xhr.onreadystatechange = function () {
        if (xhr.readyState === 4) finish(xhr.status, xhr.response);
      };
      xhr.send(null);
    } catch (e) {
      setTimeout(function () { finish(0, null); }, 0);
    }
  }

  // Puts an arrived picture in place of its badge, without drawing the list
  // again.
  function placePreview(id) {
    var badges = document.querySelectorAll('[data-preview]');
    for (var i = 0; i < badges.length; i++) {
      if (badges[i].getAttribute('data-preview') !== String(id)) continue;
      for (var k = 0; k < S.jobs.length; k++) {
        if (String(S.jobs[k].id) === String(id)) badges[i].parentNode.replaceChild(thumb(S.jobs[k], S.previews[id]), badges[i]);
      }
    }
  }

  // Scrolling brings other places on screen (any scrolled element: capture).
  function onPreviewScroll() {
    if (previewScroll) return;
    previewScroll = setTimeout(function () {
      previewScroll = null;
      askVisiblePreviews();
    }, 150);
  }
  window.addEventListener('scroll', onPreviewScroll, true);
  window.addEventListener('resize', onPreviewScroll, false);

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
    var pic = S.previews[j.id];
    var face = j.preview && isPicture(pic) ? thumb(j, pic) :
      el('span', { className: 'badge', style: 'background:' + b.colour, 'data-preview': j.preview && !pic ? j.id : null }, b.label);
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
      face,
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
        app.showResult(list(data.results), MACHINE, docs);
      }
    });
  }

  function askDelete() {
    var ids = chosenIds();
    if (!ids.length || S.busy) return;
    app.confirmDialog({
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
          app.confirmDialog({
            title: anyPages ? 'Some pages have already printed' : 'It may already have printed',
            body: errors.join(' ') + ' Print the whole document again on ' + (placeName(alt) || alt.id) + '?',
            ok: 'Print it again',
            cancel: 'Don\'t print',
            onOk: function () { move(alt, again, true, true, results); },
            onCancel: function () {
              S.chosen = {};
              app.showResult(results, alt.id, docs);
            }
          });
          return;
        }
      }
      S.chosen = {};
      app.showResult(results, alt.id, docs);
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

  app.showDocuments = showDocuments;
  app.fitBar = fitBar;
})();
