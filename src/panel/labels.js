/* What the release screen and the phone page both show for a document's
 * type and for a printer's fault: one table of each, loaded before the
 * scripts of either page (plain ES5, like the screen's other scripts).
 */
(function () {
  'use strict';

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
    var rs = status && Object.prototype.toString.call(status.reasons) === '[object Array]' ? status.reasons : [];
    for (var i = 0; i < rs.length; i++) {
      if (REASONS.hasOwnProperty(rs[i])) return REASONS[rs[i]];
    }
    return '';
  }

  window.tarnweyLabels = { badgeFor: badgeFor, reasonText: reasonText };
})();
