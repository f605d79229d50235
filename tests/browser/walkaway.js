// Someone taps a card nobody has linked and walks away; the next person
// signs in with their own PIN: the waiting card is linked to nobody. A
// screen left alone while signed out returns to a clean sign-in, and the
// PIN can be typed on a keyboard.
//   TP_CARD: the card number the reader types.
'use strict';
const { scenario, check, env } = require('./lib');

scenario('walkaway', async (t) => {
  const { page } = t;
  const card = env('TP_CARD');
  let links = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/link-card')) links++;
  });
  await page.goto(t.base + '/panel/?printer=lobby');
  await t.see('Tap your card');

  // A taps an unknown card and goes; a minute later the screen is clean.
  await t.tapCard(card);
  await t.see("Let's link your card");
  await page.clock.fastForward(61000);
  await t.see('Hello.');
  await t.notSee("Let's link your card");

  // B signs in with a PIN: no card is linked to B.
  await t.signInWithPin('1234');
  await t.exactText('#who', 'Anna Archer');
  await page.waitForTimeout(300);
  check(links === 0, 'no card was linked');
  await page.click('#logout');
  await t.see('Hello.');

  // The card waits, and B goes through the PIN view from the start instead:
  // going back to sign-in drops it.
  await t.tapCard(card);
  await t.see("Let's link your card");
  await page.click('#link-cancel');
  await t.see('Hello.');
  await t.signInWithPin('1234');
  await page.waitForTimeout(300);
  check(links === 0, 'no card was linked after cancel');
  await page.click('#logout');
  await t.see('Hello.');

  // Half a PIN typed on a keyboard, then nobody: cleared after a minute.
  await page.click('#use-pin');
  await page.keyboard.type('12');
  check((await page.locator('#dots .dot').count()) === 2, 'keyboard digits are typed into the PIN');
  await page.keyboard.press('Backspace');
  check((await page.locator('#dots .dot').count()) === 1, 'Backspace deletes a digit');
  await page.clock.fastForward(61000);
  await t.see('Hello.');
  await page.click('#use-pin');
  check((await page.locator('#dots .dot').count()) === 0, 'the half-typed PIN is gone');

  // A whole PIN and Enter on the keyboard sign in.
  await page.keyboard.type('1234');
  await page.keyboard.press('Enter');
  await page.locator('#logout').waitFor();
  await t.exactText('#who', 'Anna Archer');
  check(links === 0, 'still no card linked');
}, { clock: true });
