// Journeys through the people page against the real back end, over a library
// whose names, unnamed faces and hidden faces are written into the catalog
// first: the review quiz by keys (tag, undo, hide), keys typed into a field,
// the order of quiz writes when the back end answers slowly, and the
// progression player; screenshots of each view in both themes.

import path from 'node:path';
import { expect, expectEqual, need, screenshot, waitFor } from '../lib/harness.mjs';
import { fillCatalog, hexId, makeFacePhoto, vectorAt } from '../lib/people.mjs';

const ANN = hexId('5', 1);
const BO = hexId('5', 2);
const REX = hexId('5', 3);

/**
 * A small library: Ann (2 faces) and Bo (1 face) named, a pet, five unnamed
 * faces that look somewhat like Ann (each unlike the others, so naming one
 * tags no other by itself), and one hidden face.
 */
function seedLibrary(host, tmp, { unnamed = 5 } = {}) {
  const dir = path.join(tmp, 'photos');
  const items = [];
  const faces = [];
  let n = 0;
  const photo = (look, captured) => {
    const id = `item${String(n).padStart(3, '0')}`;
    const file = path.join(dir, `${id}.jpg`);
    makeFacePhoto(file, look);
    items.push({ id, path: file, captured });
    n += 1;
    return id;
  };
  const day = 86400;
  const start = Date.UTC(2019, 0, 15) / 1000;
  faces.push({ id: hexId('f', 1), item: photo(0, start), subject: ANN, vec: vectorAt(1, 0) });
  faces.push({ id: hexId('f', 2), item: photo(0, start + 200 * day), subject: ANN, vec: vectorAt(1, 0) });
  faces.push({ id: hexId('f', 3), item: photo(3, start + 20 * day), subject: BO, vec: vectorAt(0, 7) });
  faces.push({ id: hexId('f', 4), item: photo(5, start + 40 * day), subject: REX, kind: 'region', vec: vectorAt(0, 6) });
  for (let i = 0; i < unnamed; i++) {
    faces.push({ id: hexId('a', i + 1), item: photo(i + 1, start + (60 + i) * day), vec: vectorAt(0.5, 1 + (i % 5)) });
  }
  faces.push({ id: hexId('b', 1), item: photo(4, start + 90 * day), vec: vectorAt(0, 5), ignored: true });
  fillCatalog(host, {
    items,
    subjects: [
      { id: ANN, name: 'Ann', cover: hexId('f', 1) },
      { id: BO, name: 'Bo' },
      { id: REX, name: 'Rex', kind: 'pet', cover: hexId('f', 4) },
    ],
    faces,
  });
}

/** Opens the page in the given colour scheme and switches to the people view. */
async function openPeople(ctx, scheme = 'light') {
  const opened = await ctx.open();
  const { page } = opened;
  await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
  await page.getByRole('button', { name: 'People', exact: true }).click();
  await page.locator('.peopleview-count').filter({ hasText: /name/ }).waitFor({ timeout: 15000 });
  return opened;
}

async function needPeopleCommands(host) {
  await need(host, 'face_review_queue', { limit: 1 });
  await need(host, 'cluster_unassigned_faces');
  await need(host, 'ignore_faces', { faceIds: [] });
}

const annCount = (page) => page.locator('.pv-person', { hasText: 'Ann' }).locator('.pv-card-meta').textContent();
const quizCount = (page) => page.getByRole('region', { name: 'Who is in your photos?' }).locator('.sechead-n').textContent();

export async function quizTagsUndoesAndHidesByKeys(ctx) {
  const { host, tmp } = ctx;
  await needPeopleCommands(host);
  seedLibrary(host, tmp);
  const { page, errors } = await openPeople(ctx);
  const head = page.locator('.qt-head');
  await head.waitFor();
  expectEqual(await head.locator('.qt-q').textContent(), 'Is this Ann?', 'the head card guesses Ann');
  expectEqual(await annCount(page), 'Person · 2 faces', 'Ann before');

  const queued = Number(await quizCount(page));
  await page.keyboard.press('y');
  await waitFor(async () => ((await annCount(page)) === 'Person · 3 faces' ? true : null), 'Ann counted one more face');
  expectEqual(Number(await quizCount(page)), queued - 1, 'one face fewer to name');

  await page.keyboard.press('Control+z');
  await waitFor(async () => ((await annCount(page)) === 'Person · 2 faces' ? true : null), 'the tag undone');
  await waitFor(async () => (Number(await quizCount(page)) === queued ? true : null), 'the face back in the quiz');

  const hiddenBefore = (await host.invoke('ignored_faces')).length;
  const headFace = (await host.invoke('face_review_queue', { limit: 60 })).items[0].face.id;
  await page.keyboard.press('s');
  await waitFor(async () => {
    const hidden = await host.invoke('ignored_faces');
    return hidden.length === hiddenBefore + 1 && hidden.some((f) => f.id === headFace) ? true : null;
  }, 'the head face among the hidden faces');
  await page.getByRole('button', { name: /Hidden faces/ }).locator('.pv-pill').filter({ hasText: String(hiddenBefore + 1) }).waitFor();
  expectEqual(errors, [], 'no page errors');
}

export async function quizIgnoresKeysTypedIntoAField(ctx) {
  const { host, tmp } = ctx;
  await needPeopleCommands(host);
  seedLibrary(host, tmp);
  const { page } = await openPeople(ctx);
  await page.locator('.qt-head').waitFor();
  const queued = await quizCount(page);
  // The naming popup's field: the quiz keys stay off while it is open, and a
  // typed "y" is only text.
  await page.locator('.qt-head').getByRole('button', { name: 'Name them' }).click();
  const field = page.getByPlaceholder('Name');
  await field.type('yyy');
  expectEqual(await field.inputValue(), 'yyy', 'the field took the letters');
  await page.keyboard.press('Escape');
  await field.waitFor({ state: 'detached' });
  await page.waitForTimeout(300);
  expectEqual(await quizCount(page), queued, 'nothing answered');
  expectEqual(await annCount(page), 'Person · 2 faces', 'nobody tagged');
}

export async function quizWritesKeepAnswerOrderWhenRepliesAreSlow(ctx) {
  const { host, tmp } = ctx;
  await needPeopleCommands(host);
  seedLibrary(host, tmp);
  const { page } = await openPeople(ctx);
  await page.locator('.qt-head').waitFor();
  const queue = await host.invoke('face_review_queue', { limit: 60 });
  const [first, second, third] = queue.items.map((q) => q.face.id);
  // Each write answers 600 ms late; the log records when each starts and ends.
  await page.evaluate(() => {
    const platform = window.__tessivaClient.platform;
    const real = platform.invoke.bind(platform);
    window.__writes = [];
    platform.invoke = async (command, args) => {
      if (!['assign_faces_bulk', 'ignore_faces', 'reject_subject_for_faces'].includes(command)) return real(command, args);
      window.__writes.push(`start ${command} ${args.faceIds.join(',')}`);
      await new Promise((r) => setTimeout(r, 600));
      const reply = await real(command, args);
      window.__writes.push(`end ${command} ${args.faceIds.join(',')}`);
      return reply;
    };
  });
  await page.keyboard.press('y');
  await page.keyboard.press('s');
  await page.keyboard.press('n');
  await waitFor(async () => ((await page.evaluate(() => window.__writes.length)) === 6 ? true : null), 'three writes done', 10000);
  expectEqual(await page.evaluate(() => window.__writes), [
    `start assign_faces_bulk ${first}`, `end assign_faces_bulk ${first}`,
    `start ignore_faces ${second}`, `end ignore_faces ${second}`,
    `start reject_subject_for_faces ${third}`, `end reject_subject_for_faces ${third}`,
  ], 'each write after the one before, in answer order');
  const ann = await host.invoke('faces_of_subject', { subjectId: ANN });
  expect(ann.some((f) => f.id === first), 'the first face is Ann\'s');
  const hidden = await host.invoke('ignored_faces');
  expect(hidden.some((f) => f.id === second), 'the second face is hidden');
}

export async function peopleViewAndQuizScreenshots(ctx) {
  const { host, tmp } = ctx;
  await needPeopleCommands(host);
  seedLibrary(host, tmp, { unnamed: 6 });
  for (const scheme of ['light', 'dark']) {
    const { page, browser } = await openPeople(ctx, scheme);
    await page.locator('.qt-head').waitFor();
    await page.locator('.pv-thumb-img').first().waitFor();
    await page.waitForTimeout(400);
    await screenshot(page, `people-view-${scheme}`);
    await page.getByRole('region', { name: 'Who is in your photos?' }).scrollIntoViewIfNeeded();
    await page.waitForTimeout(300);
    await screenshot(page, `people-quiz-${scheme}`);
    await browser.close();
  }
}

export async function progressionPlayerReplayAndSpeed(ctx) {
  const { host, tmp } = ctx;
  await need(host, 'subject_progression', { subjectId: hexId('5', 99) });
  await needPeopleCommands(host);
  seedLibrary(host, tmp);
  for (const scheme of ['light', 'dark']) {
    const { page, browser } = await openPeople(ctx, scheme);
    const card = page.locator('.pv-person', { hasText: 'Ann' });
    await card.hover();
    await page.getByRole('button', { name: 'Watch Ann over time' }).click();
    const dlg = page.getByRole('dialog', { name: 'Ann over time' });
    await dlg.waitFor();
    await dlg.locator('.prog-play, .prog-msg').first().waitFor({ timeout: 30000 });
    const frames = await dlg.locator('.prog-count').count() > 0
      ? Number((await dlg.locator('.prog-count').textContent()).split('/')[1])
      : 0;
    if (frames > 1) {
      await dlg.getByRole('button', { name: '4x' }).click();
      await dlg.getByLabel('Scrub through time').fill('0');
      await dlg.getByRole('button', { name: 'Play' }).click();
      const times = await page.evaluate(() => new Promise((resolve) => {
        const seen = [];
        const el = document.querySelector('.prog-count');
        const obs = new MutationObserver(() => {
          seen.push(performance.now());
          if (seen.length === 2) {
            obs.disconnect();
            resolve(seen);
          }
        });
        obs.observe(el, { childList: true, subtree: true, characterData: true });
      }));
      const step = times[1] - times[0];
      expect(step > 180 && step < 330, `a frame at speed 4 lasts about 225 ms, got ${Math.round(step)} ms`);
      expectEqual(await dlg.locator('.prog-frame').first().evaluate((e) => e.style.transition), 'opacity 225ms linear', 'the fade');
    } else if (frames === 1) {
      expectEqual(await dlg.locator('.prog-play').textContent(), 'Replay', 'one frame offers Replay');
    }
    await page.waitForTimeout(300);
    await screenshot(page, `people-progression-${scheme}`);
    await browser.close();
  }
}
