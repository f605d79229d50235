// A card nobody has linked yet: the screen offers to link it, the person
// signs in with their PIN, the card is linked, and from then on the card
// alone signs them in. Also the password form with a wrong password.
//   TP_CARD: the card number the reader types.
'use strict';
const { scenario, check, env } = require('./lib');

scenario('card', async (t) => {
  const { page } = t;
  const card = env('TP_CARD');
  let logins = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/login')) logins++;
  });

  await page.goto(t.base + '/panel/?printer=lobby');
  await t.see('Tap your card');
  // A read of fewer than 4 characters is no card.
  await t.tapCard('12');
  await page.waitForTimeout(300);
  check(logins === 0, 'a 2-character read is ignored');

  await t.tapCard(card);
  await t.see("Let's link your card");
  await t.see('Sign in to link this card to your account. Next time, just tap.');
  await t.shots('link-card');

  // The password form says it is for linking while a card waits.
  await page.click('#link-password');
  await t.see('Sign in to link your card');
  await page.fill('#username', 'anna');
  await page.fill('#password', 'not her password');
  await page.click('#show-password');
  check((await page.getAttribute('#password', 'type')) === 'text', 'Show reveals the password');
  await page.click('#sign-in');
  await t.see("We couldn't sign you in. Check your details and try again.");
  await t.shots('password-error');
  await page.click('#back');

  await t.see("Let's link your card");
  await page.click('#link-pin');
  await t.pin('1234');
  await page.click('#key-ok');
  await t.see('Card linked. You can now use this card to sign in.');
  await t.exactText('#who', 'Anna Archer');
  await t.shots('card-linked');

  await page.click('#logout');
  await t.see('Hello.');
  // The same card, read with separators this time.
  await t.tapCard(card.replace(/(..)(?=.)/g, '$1:'));
  await page.locator('#logout').waitFor();
  await t.exactText('#who', 'Anna Archer');
  await t.notSee("Let's link your card");
});
