// Journeys through the window's layers at 1280 x 800 with a library of 111
// photos waiting to be understood (so the resume banner shows): popups and
// dialogs drawn above every bar and banner, the header and the filter bar
// beside a docked photo, and the back-to-top button clear of the footer.
// Each saves a screenshot under e2e/artifacts.

import path from 'node:path';
import { expect, expectEqual, launchBrowser, openPage, screenshot, waitFor, settled } from '../lib/harness.mjs';
import { makePhotos } from '../lib/photos.mjs';

const VIEWPORT = { width: 1280, height: 800 };

/** The page at 1280 x 800 over a library of 111 photos, the resume banner showing. */
async function openLibrary(ctx) {
  const folder = path.join(ctx.tmp, 'photos');
  makePhotos(folder, 111);
  await ctx.host.invoke('index_folder', { path: folder });
  const browser = await launchBrowser(path.join(ctx.tmp, 'profile-layers'), { viewport: VIEWPORT });
  const { page, errors } = await openPage(browser, ctx.host, '');
  await page.locator('.cell').first().waitFor({ timeout: 30000 });
  await page.getByText('111 items waiting to be understood').waitFor();
  return { browser, page, errors };
}

async function withLibrary(ctx, fn) {
  const { browser, page, errors } = await openLibrary(ctx);
  try {
    await fn(page);
    expectEqual(errors, [], 'page errors');
  } finally {
    await browser.close().catch(() => undefined);
  }
}

/**
 * Whether `locator`'s element is what a click at each of the points gets:
 * its centre and, inset by 3 px, the middle of each edge (the corners of a
 * rounded box are not its own). Names the first point where something else
 * lies on top.
 */
async function coveredAt(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const points = [
      [r.left + r.width / 2, r.top + r.height / 2],
      [r.left + 3, r.top + r.height / 2], [r.right - 3, r.top + r.height / 2],
      [r.left + r.width / 2, r.top + 3], [r.left + r.width / 2, r.bottom - 3],
    ];
    for (const [x, y] of points) {
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(el === hit || el.contains(hit))) {
        return `(${Math.round(x)}, ${Math.round(y)}) is ${hit ? `${hit.tagName}.${hit.className}` : 'outside the window'}`;
      }
    }
    return null;
  });
}

async function expectOnTop(locator, what) {
  const covered = await coveredAt(locator);
  expect(covered === null, `${what} on top everywhere, but ${covered}`);
}

/** A control whose text is shown whole, neither cut by its box nor by a bar that clips it. */
async function expectReadable(locator, what) {
  const r = await locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    let clipped = false;
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const c = p.getBoundingClientRect();
      if (box.left < c.left - 0.5 || box.right > c.right + 0.5 || box.top < c.top - 0.5 || box.bottom > c.bottom + 0.5) clipped = true;
    }
    return { cut: el.scrollWidth > el.clientWidth + 1, clipped, width: box.width };
  });
  expect(!r.cut && !r.clipped && r.width > 0, `${what} shown whole, got ${JSON.stringify(r)}`);
  await expectOnTop(locator, what);
}

export async function popupsAndDialogsStackAboveTheBarsAndBanners(ctx) {
  await withLibrary(ctx, async (page) => {
    // The month picker hangs from the filter bar over the resume banner and the grid.
    await page.getByRole('button', { name: 'Any date' }).click();
    const picker = page.getByRole('dialog', { name: 'Jump to a date' });
    await picker.getByRole('button', { name: /^December/ }).waitFor();
    const box = await picker.boundingBox();
    const banner = await page.locator('.resume-banner').boundingBox();
    expect(box.y + box.height > banner.y + banner.height, `the picker reaches below the banner: ${JSON.stringify({ box, banner })}`);
    await expectOnTop(picker, 'the month picker');
    await settled(page);
    await screenshot(page, 'layers-month-picker');
    // The same picker on a large screen still hangs from its button.
    await page.setViewportSize({ width: 1920, height: 1080 });
    await settled(page);
    const wide = await picker.boundingBox();
    const anchor = await page.getByRole('button', { name: 'Any date' }).boundingBox();
    expect(wide.y >= anchor.y + anchor.height - 1 && wide.x + wide.width <= 1920, `the picker under its button at 1920x1080: ${JSON.stringify({ wide, anchor })}`);
    await screenshot(page, 'layers-month-picker-1920x1080');
    await page.setViewportSize(VIEWPORT);
    await settled(page);
    // A month picked in the part that lies over the banner works.
    const months = picker.locator('.dp-months button');
    await months.first().click();
    await page.getByRole('button', { name: /^December \d{4}$/ }).waitFor();
    await waitFor(async () => (await page.getByRole('dialog', { name: 'Jump to a date' }).count()) === 0, 'the picker to close');

    // The search suggestions hang over the filter bar and the banner.
    await page.getByRole('textbox', { name: 'Search' }).focus();
    const suggestions = page.getByRole('listbox', { name: 'Search suggestions' });
    await suggestions.waitFor();
    await expectOnTop(suggestions, 'the search suggestions');
    await page.keyboard.press('Escape');

    // A dialog covers the header, the filter bar and the banner.
    await page.getByRole('button', { name: 'Start fresh' }).click();
    const dialog = page.getByRole('dialog', { name: 'Start fresh' });
    await dialog.waitFor();
    await expectOnTop(dialog, 'the Start fresh dialog');
    const overBars = await page.evaluate(() => ['.top', '.sub', '.resume-banner'].map((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + 10, r.top + r.height / 2);
      return hit?.closest('.dlg-scrim') ? null : sel;
    }).filter(Boolean));
    expectEqual(overBars, [], 'bars not covered by the dialog scrim');
  });
}

export async function dockedPhotoLeavesTheHeaderAndFilterBarUsable(ctx) {
  await withLibrary(ctx, async (page) => {
    await page.locator('.cell').nth(3).click();
    const lightbox = page.locator('.lightbox.dock');
    await lightbox.waitFor();
    await settled(page);
    const dockLeft = (await lightbox.boundingBox()).x;

    const search = page.getByRole('textbox', { name: 'Search' });
    const searchBox = await search.boundingBox();
    expect(searchBox.width >= 160, `a search box wide enough to read what is typed, got ${searchBox.width} px`);
    expect(searchBox.x + searchBox.width <= dockLeft, 'the search box left of the lightbox');
    await expectOnTop(search, 'the search box');
    for (const size of ['S', 'M', 'L']) {
      await expectReadable(page.getByRole('group', { name: 'Thumbnail size' }).getByRole('button', { name: size, exact: true }), `size ${size}`);
    }
    await expectReadable(page.getByRole('button', { name: 'Index a folder' }), 'Index a folder');
    await expectReadable(page.getByRole('button', { name: 'Start fresh' }), 'Start fresh');
    for (const name of ['Newest first', 'Any date', 'Library', 'Albums', 'People', 'Select']) {
      const control = page.getByRole('button', { name, exact: true });
      await expectReadable(control, name);
      const r = await control.boundingBox();
      expect(r.x + r.width <= dockLeft, `${name} left of the lightbox`);
    }
    // The filter bar took a second row: it still sticks right under the
    // header, and the grid starts under it.
    const [top, sub, firstHead] = await Promise.all(['.top', '.sub', '.sechead'].map((s) => page.locator(s).first().boundingBox()));
    expect(Math.abs(sub.y - (top.y + top.height)) < 1, `the filter bar right under the header: ${JSON.stringify({ top, sub })}`);
    expect(firstHead.y >= sub.y + sub.height - 1, 'the grid below the filter bar');
    await screenshot(page, 'layers-docked-header');

    // The controls work beside the photo.
    await page.getByRole('button', { name: 'Newest first', exact: true }).click();
    await page.getByRole('button', { name: 'Oldest first', exact: true }).waitFor();
    await page.getByRole('group', { name: 'Thumbnail size' }).getByRole('button', { name: 'S', exact: true }).click();
    await waitFor(async () => (await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--cell').trim())) === '104px', 'the small size');
    await search.fill('seed');
    await page.locator('.rc').getByText('“seed”').first().waitFor({ timeout: 60000 });
    expect(await lightbox.isVisible(), 'the photo still docked');

    // Closing the photo gives the bars their one row back.
    await lightbox.getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('.lightbox.dock').waitFor({ state: 'detached' });
    const heights = await page.evaluate(() => ['.top', '.sub'].map((s) => document.querySelector(s).getBoundingClientRect().height));
    expectEqual(heights, [62, 52], 'the header and filter bar heights undocked');
  });
}

export async function backToTopStaysClearOfTheFooter(ctx) {
  await withLibrary(ctx, async (page) => {
    const scroller = page.locator('main.scroll');
    await scroller.evaluate((el) => { el.scrollTop = 1500; });
    const top = page.getByRole('button', { name: 'Back to top' });
    await waitFor(async () => (await top.evaluate((el) => getComputedStyle(el).opacity)) === '1', 'the back-to-top button');
    const overlaps = async () => page.evaluate(() => {
      const t = document.querySelector('.gal-top').getBoundingClientRect();
      return Array.from(document.querySelectorAll('.foot button, .foot .foot-counts')).filter((b) => {
        const r = b.getBoundingClientRect();
        return r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
      }).map((b) => b.textContent || b.getAttribute('aria-label'));
    });
    expectEqual(await overlaps(), [], 'footer controls under the back-to-top button');
    await expectOnTop(page.getByRole('button', { name: 'About' }), 'the About button');
    await expectOnTop(top, 'the back-to-top button');
    await settled(page);
    await screenshot(page, 'layers-back-to-top');
    await page.getByRole('button', { name: 'About' }).click();
    await page.getByRole('dialog', { name: 'About Tessiva' }).getByRole('button', { name: 'Close' }).click();
    await page.getByRole('dialog', { name: 'About Tessiva' }).waitFor({ state: 'detached' });

    // Beside a docked photo it floats over the grid, not under the lightbox.
    await page.locator('.cell').nth(40).click();
    await page.locator('.lightbox.dock').waitFor();
    await scroller.evaluate((el) => { el.scrollTop = 1500; });
    await waitFor(async () => (await top.evaluate((el) => getComputedStyle(el).opacity)) === '1', 'the back-to-top button beside the lightbox');
    await settled(page);
    expectEqual(await overlaps(), [], 'footer controls under the back-to-top button, docked');
    await expectOnTop(top, 'the back-to-top button beside the lightbox');
    await screenshot(page, 'layers-back-to-top-docked');
    await top.click();
    await waitFor(async () => (await scroller.evaluate((el) => el.scrollTop)) === 0, 'the grid back at its top');
  });
}
