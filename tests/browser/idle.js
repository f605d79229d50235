// A minute without a touch signs the person out; every press restarts the
// minute. Also the PIN keypad's limits.
'use strict';
const { scenario, check } = require('./lib');

scenario('idle', async (t) => {
  const { page } = t;
  let logins = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/login')) logins++;
  });
  await page.goto(t.base + '/panel/?printer=lobby');
  await t.see('Hello.');

  // Three digits are not sent; a 13th digit is not taken.
  await page.click('#use-pin');
  await t.pin('123');
  await page.click('#key-ok');
  await page.waitForTimeout(300);
  check(logins === 0, 'a 3-digit PIN is not sent');
  await t.pin('4567890123');
  check((await page.locator('#dots .dot').count()) === 12, 'at most 12 digits');
  await page.click('#key-del');
  check((await page.locator('#dots .dot').count()) === 11, '⌫ deletes the last digit');
  await page.click('#back');

  await t.signInWithPin('1234');
  await page.clock.fastForward(50000);
  await page.mouse.click(5, 300);
  await page.clock.fastForward(50000);
  check((await page.locator('#logout').count()) === 1, 'a press restarts the minute');
  await page.clock.fastForward(11000);
  await t.see('Signed out after a minute without use.');
  check((await page.locator('#logout').count()) === 0, 'signed out');
  await t.shots('signed-out');
}, { clock: true });
