// Journeys through the people page against the real back end, over a library
// whose names, unnamed faces and hidden faces are written into the catalog
// first: the review quiz by keys (tag, undo, hide), keys typed into a field,
// the order of quiz writes when the back end answers slowly, and the
// progression player; screenshots of each view in both themes.

import path from 'node:path';
import { expect, expectEqual, need, screenshot, waitFor, holdsFor, settled } from '../lib/harness.mjs';
import {
  fillCatalog, hexId, installTinyFaceModels, makeFacePhoto, placeProgressionFrames, vectorAt,
} from '../lib/people.mjs';

const ANN = hexId('5', 1);
const BO = hexId('5', 2);
const REX = hexId('5', 3);

/** Ann's four named faces (one a day, months apart) and Bo's one. */
const ANN_FACES = [1, 2, 3, 4].map((n) => hexId('f', n));
const BO_FACE = hexId('f', 5);

/**
 * A small library: Ann (4 faces) and Bo (1 face) named, a pet, unnamed faces
 * that look somewhat like Ann (each unlike the others, so naming one tags no
 * other by itself), and one hidden face.
 */
async function seedLibrary(host, tmp, { unnamed = 5 } = {}) {
  const dir = path.join(tmp, 'photos');
  const items = [];
  const faces = [];
  let n = 0;
  const photo = (look, captured) => {
    const file = path.join(dir, `photo${String(n).padStart(3, '0')}.jpg`);
    makeFacePhoto(file, look);
    items.push({ path: file, captured });
    n += 1;
    return file;
  };
  const day = 86400;
  const start = Date.UTC(2019, 0, 15) / 1000;
  ANN_FACES.forEach((id, i) => faces.push({ id, path: photo(0, start + i * 150 * day), subject: ANN, vec: vectorAt(1, 0) }));
  faces.push({ id: BO_FACE, path: photo(3, start + 20 * day), subject: BO, vec: vectorAt(0, 7) });
  faces.push({ id: hexId('f', 6), path: photo(5, start + 40 * day), subject: REX, kind: 'region', vec: vectorAt(0, 6) });
  for (let i = 0; i < unnamed; i++) {
    faces.push({ id: hexId('a', i + 1), path: photo(i + 1, start + (60 + i) * day), vec: vectorAt(0.5, 1 + (i % 5)) });
  }
  faces.push({ id: hexId('b', 1), path: photo(4, start + 90 * day), vec: vectorAt(0, 5), ignored: true });
  await fillCatalog(host, dir, {
    items,
    subjects: [
      { id: ANN, name: 'Ann', cover: ANN_FACES[0] },
      { id: BO, name: 'Bo' },
      { id: REX, name: 'Rex', kind: 'pet', cover: hexId('f', 6) },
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
  await page.locator('.peopleview-count').filter({ hasText: /name/ }).waitFor({ timeout: 60000 });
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
  await seedLibrary(host, tmp);
  const { page, errors } = await openPeople(ctx);
  const head = page.locator('.qt-head');
  await head.waitFor();
  expectEqual(await head.locator('.qt-q').textContent(), 'Is this Ann?', 'the head card guesses Ann');
  expectEqual(await annCount(page), 'Person · 4 faces', 'Ann before');

  const queued = Number(await quizCount(page));
  await page.keyboard.press('y');
  await waitFor(async () => ((await annCount(page)) === 'Person · 5 faces' ? true : null), 'Ann counted one more face');
  expectEqual(Number(await quizCount(page)), queued - 1, 'one face fewer to name');

  await page.keyboard.press('Control+z');
  await waitFor(async () => ((await annCount(page)) === 'Person · 4 faces' ? true : null), 'the tag undone');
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
  await seedLibrary(host, tmp);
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
  await holdsFor(async () => (await quizCount(page)) === queued && (await annCount(page)) === 'Person · 4 faces',
    'no answer and no tag from the typed letters', 500);
  expectEqual(await quizCount(page), queued, 'nothing answered');
  expectEqual(await annCount(page), 'Person · 4 faces', 'nobody tagged');
}

export async function quizWritesKeepAnswerOrderWhenRepliesAreSlow(ctx) {
  const { host, tmp } = ctx;
  await needPeopleCommands(host);
  await seedLibrary(host, tmp);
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
  await waitFor(async () => ((await page.evaluate(() => window.__writes.length)) === 6 ? true : null), 'three writes done', 60000);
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
  await seedLibrary(host, tmp, { unnamed: 6 });
  for (const scheme of ['light', 'dark']) {
    const { page, browser } = await openPeople(ctx, scheme);
    await page.locator('.qt-head').waitFor();
    await page.locator('.pv-thumb-img').first().waitFor();
    await settled(page);
    await screenshot(page, `people-view-${scheme}`);
    await page.getByRole('region', { name: 'Who is in your photos?' }).scrollIntoViewIfNeeded();
    await settled(page);
    await screenshot(page, `people-quiz-${scheme}`);
    // A card's tools under the pointer, and the naming popup of a quiz card.
    await page.locator('.peopleview-body').evaluate((b) => { b.scrollTop = 0; });
    await page.locator('.pv-person', { hasText: 'Ann' }).hover();
    await page.getByRole('button', { name: 'Rename Ann' }).waitFor();
    await page.locator('.qt').nth(1).getByRole('button', { name: 'Name them' }).click();
    await page.getByPlaceholder('Name').fill('Carmen');
    await settled(page);
    await screenshot(page, `people-naming-${scheme}`);
    await browser.close();
  }
}

/** Opens the progression player of `name` from its card. */
async function watch(page, name) {
  await page.locator('.pv-person', { hasText: name }).hover();
  await page.getByRole('button', { name: `Watch ${name} over time` }).click();
  const dlg = page.getByRole('dialog', { name: `${name} over time` });
  await dlg.locator('.prog-play').waitFor({ timeout: 30000 });
  return dlg;
}

export async function progressionPlayerReplayAndSpeed(ctx) {
  const { host, tmp } = ctx;
  await need(host, 'subject_progression', { subjectId: hexId('5', 99) });
  await needPeopleCommands(host);
  await seedLibrary(host, tmp);
  installTinyFaceModels(host);
  placeProgressionFrames(host, [...ANN_FACES, BO_FACE], tmp);
  for (const scheme of ['light', 'dark']) {
    const { page, browser, errors } = await openPeople(ctx, scheme);

    // One frame: nothing to play, the button offers Replay.
    const bo = await watch(page, 'Bo');
    expectEqual(await bo.locator('.prog-play').textContent(), 'Replay', 'one frame offers Replay');
    expectEqual(await bo.locator('.prog-sub').textContent(), 'Not enough photos spread over time yet', 'one frame');
    expectEqual(await bo.locator('.prog-count').textContent(), '1 / 1', 'the count');
    await page.keyboard.press('Escape');
    await bo.waitFor({ state: 'detached' });

    // Four frames at speed 4: each frame, and its fade, lasts 900 / 4 ms.
    const ann = await watch(page, 'Ann');
    expect(/^4 months, /.test(await ann.locator('.prog-sub').textContent()), 'four frames over time');
    await ann.getByRole('button', { name: 'Pause' }).click().catch(() => undefined);
    await ann.getByRole('button', { name: '4x' }).click();
    await ann.getByLabel('Scrub through time').fill('0');
    await page.evaluate(() => {
      window.__steps = [];
      const el = document.querySelector('.prog-count');
      new MutationObserver(() => window.__steps.push(performance.now())).observe(el, { childList: true, subtree: true, characterData: true });
    });
    await ann.getByRole('button', { name: 'Play' }).click();
    await ann.getByRole('button', { name: 'Replay' }).waitFor({ timeout: 30000 });
    const steps = await page.evaluate(() => window.__steps);
    expect(steps.length >= 3, `three frame changes, got ${steps.length}`);
    const gaps = steps.slice(1).map((t, i) => t - steps[i]);
    // No frame comes before its time; how long exactly is the unit tests' to
    // say, on their own clock (a busy machine only makes frames later here).
    for (const g of gaps) expect(g > 200, `a frame at speed 4 lasts at least 225 ms, got ${Math.round(g)} ms`);
    expectEqual(await ann.locator('.prog-frame').first().evaluate((e) => e.style.transition), 'opacity 225ms linear', 'the fade');

    await ann.getByLabel('Scrub through time').fill('1');
    await ann.locator('.prog-frame').nth(1).evaluate((img) => (img.complete ? null : new Promise((r) => { img.onload = r; })));
    await settled(page);
    await screenshot(page, `people-progression-${scheme}`);
    expectEqual(errors, [], 'no page errors');
    await browser.close();
  }
}
