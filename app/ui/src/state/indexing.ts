// Indexing a picked folder or dropped paths: the indexing phase, the refresh
// after it, and then either the offer to understand known files again or the
// next run.

import { errorText } from '../ipc/backend';
import { isNoFolderPicker } from '../ipc/client';
import { formatCount } from '../shared/format';
import type { IndexSummary } from '../ipc/types';
import { startRun } from './runState';
import type { LibraryContext } from './context';
import { reloadStatsAndPage } from './pages';

export const NOTHING_READABLE = 'Nothing there that Tessiva can read - photos, videos and audio only.';

/** What the page says of media files left out for names that are not valid text. */
export function skippedNote(count: number): string {
  return count === 1
    ? 'Skipped 1 file - its name is not valid text. Rename it to add it.'
    : `Skipped ${formatCount(count)} files - their names are not valid text. Rename them to add them.`;
}

async function runIndex(
  ctx: LibraryContext, call: () => Promise<IndexSummary>, after: (r: IndexSummary) => void, failed?: (error: string) => void,
): Promise<void> {
  const { store } = ctx;
  store.dispatch({ type: 'index-started' });
  try {
    const result = await call();
    store.dispatch({ type: 'indexed', result });
    await reloadStatsAndPage(ctx);
    store.dispatch({ type: 'index-done' });
    after(result);
    if (result.skipped > 0) ctx.toast(skippedNote(result.skipped));
  } catch (e) {
    // Back to the gallery when the library held cards before, else the first-run screen.
    store.dispatch({ type: 'index-failed', error: errorText(e) });
    failed?.(errorText(e));
  }
}

function afterFolderIndexed(ctx: LibraryContext, folder: string, r: IndexSummary): void {
  if (r.already_done > 0) ctx.store.dispatch({ type: 'dialog', dialog: { kind: 'reprocess', path: folder, count: r.already_done } });
  else startRun(ctx);
}

/**
 * A folder path typed where there is no picker: indexed like a picked one;
 * the command's refusal, or a path where nothing was found, brings the path
 * dialog back with the path and what went wrong.
 */
export async function indexTypedFolder(ctx: LibraryContext, folder: string): Promise<void> {
  ctx.store.dispatch({ type: 'dialog', dialog: null });
  const askAgain = (error: string) => {
    ctx.store.dispatch({ type: 'dialog', dialog: { kind: 'folder-path', purpose: 'index', path: folder, error } });
  };
  // A typed path that names no folder (or one without media) finds nothing:
  // the dialog comes back with the path, so a typing slip is easy to mend.
  await runIndex(ctx, () => ctx.backend.indexFolder(folder), (r) => {
    if (r.found === 0) askAgain(NOTHING_READABLE);
    else afterFolderIndexed(ctx, folder, r);
  }, askAgain);
}

/** The header's and the first-run screen's "Index a folder". */
export async function indexFolder(ctx: LibraryContext): Promise<void> {
  let path: string | null;
  try {
    path = await ctx.backend.pickFolder();
  } catch (e) {
    // Without a picker (no display) the page asks for the path itself.
    if (isNoFolderPicker(e)) ctx.store.dispatch({ type: 'dialog', dialog: { kind: 'folder-path', purpose: 'index', path: '', error: null } });
    else ctx.toast(errorText(e));
    return;
  }
  if (!path) return;
  const folder = path;
  await runIndex(ctx, () => ctx.backend.indexFolder(folder), (r) => afterFolderIndexed(ctx, folder, r));
}

/** Files and folders dropped on the window. */
export async function indexDropped(ctx: LibraryContext, paths: string[]): Promise<void> {
  if (paths.length === 0) return;
  await runIndex(ctx, () => ctx.backend.indexPaths(paths), (r) => {
    const only = paths.length === 1 ? paths[0] : undefined;
    // Files left out for their names are told of instead (after this).
    if (r.found === 0) { if (r.skipped === 0) ctx.toast(NOTHING_READABLE); }
    else if (r.already_done > 0 && only !== undefined) {
      ctx.store.dispatch({ type: 'dialog', dialog: { kind: 'reprocess', path: only, count: r.already_done } });
    } else startRun(ctx);
  });
}

/** The reprocess offer accepted: the folder's items pending again, then a run. */
export async function acceptReprocess(ctx: LibraryContext, path: string): Promise<void> {
  ctx.store.dispatch({ type: 'dialog', dialog: null });
  try {
    await ctx.backend.reprocessFolder(path);
  } catch (e) {
    ctx.toast(errorText(e));
  }
  startRun(ctx);
}

/** The reprocess offer declined: a run only when something is pending. */
export function skipReprocess(ctx: LibraryContext): void {
  ctx.store.dispatch({ type: 'dialog', dialog: null });
  if ((ctx.store.getState().stats?.pending ?? 0) > 0) startRun(ctx);
}
