// Journeys through a long grid, of which only the rows near the view are in
// the page: the scroll height and month headings of the whole list, the
// rows drawn where they belong, keyboard moves to tiles far off screen, the
// tab stop that stays in the page, a Shift range across the list, and the
// focus coming back to the tile of a closed lightbox.

import path from 'node:path';
import { expect, expectEqual, launchBrowser, openPage, screenshot, settled, waitFor } from '../lib/harness.mjs';
import { makePhotos, startDatedHost } from '../lib/photos.mjs';

const COUNT = 1500;

async function withLongGrid(ctx, fn) {
  const host = await startDatedHost(path.join(ctx.tmp, 'dated-data'), ctx.tmp);
  let browser = null;
  try {
    const folder = path.join(ctx.tmp, 'photos');
    // Twelve hours apart: about two years of months.
    makePhotos(folder, COUNT, { stepSecs: 12 * 3600, size: '96x72' });
    await host.invoke('index_folder', { path: folder });
    browser = await launchBrowser(path.join(ctx.tmp, 'profile-rows'), { viewport: { width: 1280, height: 800 } });
    const { page, errors } = await openPage(browser, host, '');
    await page.locator('.cell').first().waitFor({ timeout: 30000 });
    await fn(page);
    expectEqual(errors, [], 'page errors');
  } finally {
    if (browser) await browser.close().catch(() => undefined);
    await host.stop();
  }
}

const scroller = (page) => page.locator('main.scroll');

/** Scrolls a screen at a time until every card is taken on and the grid stands at its end. */
async function scrollToEnd(page, total) {
  await scroller(page).evaluate(async (box, endText) => {
    const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
    const deadline = performance.now() + 120000;
    for (;;) {
      const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
      if (atEnd && (document.querySelector('.gal-all')?.textContent ?? '') === endText) return;
      if (performance.now() > deadline) throw new Error('the grid did not reach its end');
      box.scrollTop += box.clientHeight;
      await frame();
      await frame();
    }
  }, `${total.toLocaleString('en-US')} items - that is all of them`);
}

/** Waits until, after a jump of the scroller, the rows of its new view are drawn. */
async function rowsDrawnInView(page) {
  await waitFor(() => scroller(page).evaluate((box) => {
    const v = box.getBoundingClientRect();
    return Array.from(box.querySelectorAll('.cell')).some((t) => {
      const r = t.getBoundingClientRect();
      return r.bottom > v.top && r.top < v.bottom;
    });
  }), 'the rows of the new view drawn');
}

/** The focused tile's id and whether it lies wholly inside the scroller's view. */
async function focusedTile(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!(el instanceof HTMLElement) || !el.classList.contains('cell')) return null;
    const r = el.getBoundingClientRect();
    const v = document.querySelector('main.scroll').getBoundingClientRect();
    return { id: el.dataset.id, x: Math.round(r.left), y: Math.round(r.top), inView: r.top >= v.top - 1 && r.bottom <= v.bottom + 1 };
  });
}

/** Every tile in the page: ids in document order, and whether any two overlap or any is not square. */
async function tilesInPage(page) {
  return page.evaluate(() => {
    const tiles = Array.from(document.querySelectorAll('.cell'));
    const boxes = tiles.map((t) => t.getBoundingClientRect());
    let overlap = false;
    let square = true;
    boxes.forEach((a, i) => {
      if (Math.abs(a.width - a.height) > 1) square = false;
      const b = boxes[i + 1];
      if (b && b.top < a.bottom - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && a.left < b.right - 1) overlap = true;
    });
    return { ids: tiles.map((t) => t.dataset.id), overlap, square };
  });
}

export async function longGridKeepsOnlyNearbyRowsInThePage(ctx) {
  await withLongGrid(ctx, async (page) => {
    // The first step: 240 cards counted under the headings, far fewer tiles in the page.
    const counted = async () => page.locator('.sechead-n').evaluateAll((els) => els.reduce((n, e) => n + Number(e.textContent.replace(/\D/g, '')), 0));
    expectEqual(await counted(), 240, 'cards of the first step under the headings');
    const first = await tilesInPage(page);
    expect(first.ids.length > 0 && first.ids.length < 240, `only the rows near the view in the page, got ${first.ids.length}`);
    expect(!first.overlap && first.square, `square tiles that do not overlap: ${JSON.stringify(first)}`);

    await scrollToEnd(page, COUNT);
    expectEqual(await counted(), COUNT, 'every card under the headings at the end');
    const last = await tilesInPage(page);
    expect(last.ids.length < 300, `still only nearby rows at the end, got ${last.ids.length}`);
    expect(!last.overlap && last.square, 'square tiles that do not overlap at the end');
    // The month headings of the whole list stay in the page.
    const heads = await page.locator('.sechead').count();
    expect(heads >= 24, `a heading per month, got ${heads}`);
    await settled(page);
    await screenshot(page, 'gallery-rows-end');

    // The end of the list sits right under the last row.
    const gap = await page.evaluate(() => {
      const tiles = Array.from(document.querySelectorAll('.cell'));
      const lastTile = tiles[tiles.length - 1].getBoundingClientRect();
      return document.querySelector('.gal-more').getBoundingClientRect().top - lastTile.bottom;
    });
    expect(gap >= 0 && gap < 30, `the end line right under the last row, ${gap} px`);
  });
}

export async function keysReachTilesFarOffScreen(ctx) {
  await withLongGrid(ctx, async (page) => {
    await scrollToEnd(page, COUNT);
    await scroller(page).evaluate((box) => { box.scrollTop = 0; });
    await rowsDrawnInView(page);
    const firstTile = page.locator('.cell').first();
    await firstTile.focus();
    const start = await focusedTile(page);
    // Down moves one row: same column, one row lower.
    await page.keyboard.press('ArrowDown');
    const down = await focusedTile(page);
    expect(down && down.x === start.x && down.y > start.y, `down one row: ${JSON.stringify({ start, down })}`);
    // End: the last card of the list, scrolled into view and focused.
    await page.keyboard.press('End');
    await waitFor(async () => (await focusedTile(page))?.inView, 'the last tile in view');
    const end = await focusedTile(page);
    const lastId = await page.evaluate(() => Array.from(document.querySelectorAll('.cell')).pop()?.dataset.id);
    expectEqual(end.id, lastId, 'End focuses the last tile');
    expect(end.id.length > 0 && end.id !== start.id, 'a different tile');
    // Home: back to the first.
    await page.keyboard.press('Home');
    await waitFor(async () => (await focusedTile(page))?.id === start.id, 'the first tile focused');
    expect((await focusedTile(page)).inView, 'the first tile in view');

    // The tab stop stays in the page while the view moves away from it.
    await page.keyboard.press('ArrowRight');
    const held = (await focusedTile(page)).id;
    await scroller(page).evaluate((box) => { box.scrollTop = box.scrollHeight / 2; });
    await rowsDrawnInView(page);
    expectEqual((await page.evaluate(() => document.activeElement?.dataset?.id)), held, 'the focused tile still focused far away');
    await page.keyboard.press('ArrowRight');
    await waitFor(async () => (await focusedTile(page))?.inView, 'the next tile brought into view');
    const third = await page.evaluate(() => Array.from(document.querySelectorAll('.cell')).map((t) => t.dataset.id));
    expect(third.includes((await focusedTile(page)).id), 'the moved-to tile in the page');
  });
}

export async function shiftRangeAndLightboxFocusAcrossTheList(ctx) {
  await withLongGrid(ctx, async (page) => {
    await scrollToEnd(page, COUNT);
    await scroller(page).evaluate((box) => { box.scrollTop = 0; });
    await rowsDrawnInView(page);
    await page.getByRole('button', { name: 'Select', exact: true }).click();
    await page.locator('.cell').first().click();
    await scroller(page).evaluate((box) => { box.scrollTop = box.scrollHeight; });
    await rowsDrawnInView(page);
    await page.locator('.cell').last().click({ modifiers: ['Shift'] });
    const bar = page.getByRole('toolbar', { name: 'Selection actions' });
    await bar.getByText(`${COUNT.toLocaleString('en-US')} selected`).waitFor();
    await screenshot(page, 'gallery-rows-range');
    await page.getByRole('button', { name: 'Done', exact: true }).click();

    // A tile opened far down, then the lightbox moved on and closed: the grid
    // brings the shown item's tile back and focuses it.
    await scroller(page).evaluate((box) => { box.scrollTop = box.scrollHeight / 2; });
    await rowsDrawnInView(page);
    const opened = page.locator('.cell').nth(10);
    await opened.click();
    const lightbox = page.locator('.lightbox.dock');
    await lightbox.waitFor();
    for (let i = 0; i < 3; i++) await lightbox.getByRole('button', { name: 'Next', exact: true }).click();
    const shown = await lightbox.getAttribute('aria-label');
    await scroller(page).evaluate((box) => { box.scrollTop = 0; });
    await rowsDrawnInView(page);
    await lightbox.getByRole('button', { name: 'Close', exact: true }).click();
    await waitFor(async () => (await focusedTile(page))?.inView, 'the shown item focused in view');
    const name = await page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
    expectEqual(name, shown, 'the tile of the item the lightbox showed');
  });
}
