// Too few pages left: the screen says so and will not send the release.
//   TP_DOC: a held document longer than the person's allowance.
'use strict';
const { scenario, check, env } = require('./lib');

scenario('quota', async (t) => {
  const { page } = t;
  let releases = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/release')) releases++;
  });
  await page.goto(t.base + '/panel/?printer=lobby');
  await t.signInWithPin('5678');
  await t.exactText('#allowance', '5 pages remaining');
  await t.doc(env('TP_DOC')).click();
  await t.exactText('#bar-error', 'Not enough pages left — ask for more in your Tarnwey portal');
  check(await page.isDisabled('#print'), 'the print button is disabled');
  await t.shots('quota');
  await page.click('#print-all');
  await t.exactText('#bar-error', 'Not enough pages left — ask for more in your Tarnwey portal');
  check(releases === 0, 'nothing was sent to the server');
});
