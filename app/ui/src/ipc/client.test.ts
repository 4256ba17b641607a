import { describe, expect, it } from 'vitest';
import { CommandClient, parseShareOverLimit, Subscriptions } from './client';
import type { DragDropEvent, EventMessage, Platform, PickAnswer, Unsubscribe, WindowHandle } from './platform';

interface Sent {
  command: string;
  args: Record<string, unknown>;
  raw: string;
}

/** Records every call as the host would receive it (JSON on the wire). */
class RecordingPlatform implements Platform {
  readonly windowLabel = 'main';
  sent: Sent[] = [];
  reveals: string[][] = [];
  pickAnswer: PickAnswer = null;
  invokeReply: () => Promise<unknown> = async () => null;
  private handlers = new Map<string, Set<(m: EventMessage) => void>>();
  private pendingRegistrations: (() => void)[] = [];
  holdRegistrations = false;

  invoke(command: string, args: Record<string, unknown>) {
    const raw = JSON.stringify(args);
    this.sent.push({ command, args: JSON.parse(raw) as Record<string, unknown>, raw });
    return this.invokeReply();
  }
  listen(event: string, handler: (m: EventMessage) => void): Promise<Unsubscribe> {
    return new Promise((resolve) => {
      const register = () => {
        let set = this.handlers.get(event);
        if (!set) this.handlers.set(event, (set = new Set()));
        set.add(handler);
        resolve(() => set.delete(handler));
      };
      if (this.holdRegistrations) this.pendingRegistrations.push(register);
      else register();
    });
  }
  completeRegistrations() {
    for (const r of this.pendingRegistrations.splice(0)) r();
  }
  fire(event: string, payload: unknown) {
    for (const h of this.handlers.get(event) ?? []) h({ event, payload });
  }
  listenerCount(event: string) {
    return this.handlers.get(event)?.size ?? 0;
  }
  async emit() {}
  async pickFolder() {
    return this.pickAnswer;
  }
  async openUrl() {}
  async reveal(paths: string[]) {
    this.reveals.push(paths);
  }
  fileAddress(path: string) {
    return `x:${path}`;
  }
  onDragDrop(h: (e: DragDropEvent) => void) {
    return this.listen('window:drag-drop', (m) => h(m.payload as DragDropEvent));
  }
  async windowByLabel(): Promise<WindowHandle | null> {
    return null;
  }
  createWindow(label: string) {
    return { label };
  }
  async focusWindow() {}
  async onceWindowDestroyed() {
    return () => undefined;
  }
  async closeThisWindow() {}
}

type Call = (c: CommandClient) => Promise<unknown>;
interface CommandCase {
  name: string;
  call: Call;
  command: string;
  /** The exact JSON text of the argument object, key order included. */
  wire: string;
}

const commandCases: CommandCase[] = [
  // no arguments: always an empty object
  { name: 'catalog_health', call: (c) => c.catalogHealth(), command: 'catalog_health', wire: '{}' },
  { name: 'catalog_stats', call: (c) => c.catalogStats(), command: 'catalog_stats', wire: '{}' },
  { name: 'cancel_enrichment', call: (c) => c.cancelEnrichment(), command: 'cancel_enrichment', wire: '{}' },
  { name: 'start_enrichment', call: (c) => c.startEnrichment(), command: 'start_enrichment', wire: '{}' },
  { name: 'reset_library', call: (c) => c.resetLibrary(), command: 'reset_library', wire: '{}' },
  { name: 'easysend_key', call: (c) => c.easysendKey(), command: 'easysend_key', wire: '{}' },
  { name: 'open_logs', call: (c) => c.openLogs(), command: 'open_logs', wire: '{}' },
  // page defaults
  {
    name: 'list_media with offset and limit only',
    call: (c) => c.listMedia(0, 500),
    command: 'list_media',
    wire: '{"offset":0,"limit":500,"filter":null,"oldestFirst":false}',
  },
  {
    name: 'list_media with every argument',
    call: (c) => c.listMedia(500, 500, 'album:alb_0123456789abcdef', true),
    command: 'list_media',
    wire: '{"offset":500,"limit":500,"filter":"album:alb_0123456789abcdef","oldestFirst":true}',
  },
  { name: 'retry_failed without ids', call: (c) => c.retryFailed(), command: 'retry_failed', wire: '{"ids":[]}' },
  {
    name: 'search_media with a query only',
    call: (c) => c.searchMedia('beach trip'),
    command: 'search_media',
    wire: '{"query":"beach trip","limit":500,"albumId":null,"month":null}',
  },
  {
    name: 'search_media scoped to a month',
    call: (c) => c.searchMedia('dog', 500, null, '2024-07'),
    command: 'search_media',
    wire: '{"query":"dog","limit":500,"albumId":null,"month":"2024-07"}',
  },
  { name: 'similar_media with an id only', call: (c) => c.similarMedia('00ff'), command: 'similar_media', wire: '{"id":"00ff","limit":60}' },
  { name: 'on_this_day without a limit', call: (c) => c.onThisDay(), command: 'on_this_day', wire: '{"limit":200}' },
  { name: 'face_review_queue without a limit', call: (c) => c.faceReviewQueue(), command: 'face_review_queue', wire: '{"limit":60}' },
  {
    name: 'remember_share with the album left at its default',
    call: (c) => c.rememberShare('https://s.example/ab', null, 'trip'),
    command: 'remember_share',
    wire: '{"url":"https://s.example/ab","manageUrl":null,"note":"trip","albumId":null}',
  },
  {
    name: 'share_bundle without a password',
    call: (c) => c.shareBundle(['/a.jpg'], null, null),
    command: 'share_bundle',
    wire: '{"paths":["/a.jpg"],"password":null,"note":null,"albumId":null}',
  },
  // null is sent as null; camelCase keys
  {
    name: 'update_media_text clearing the transcript',
    call: (c) => c.updateMediaText('00ff', 'a dog', null),
    command: 'update_media_text',
    wire: '{"id":"00ff","description":"a dog","transcript":null}',
  },
  { name: 'understand_one plain retry', call: (c) => c.understandOne('00ff', null), command: 'understand_one', wire: '{"id":"00ff","context":null}' },
  { name: 'filter_item_ids for the whole library', call: (c) => c.filterItemIds(null), command: 'filter_item_ids', wire: '{"filter":null}' },
  {
    name: 'export_bundle',
    call: (c) => c.exportBundle(['/a.jpg', '/b.mov'], '/out'),
    command: 'export_bundle',
    wire: '{"paths":["/a.jpg","/b.mov"],"destDir":"/out"}',
  },
  { name: 'media_card', call: (c) => c.mediaCard('00ff'), command: 'media_card', wire: '{"itemId":"00ff"}' },
  { name: 'merge_subjects', call: (c) => c.mergeSubjects('a1', 'b2'), command: 'merge_subjects', wire: '{"fromId":"a1","intoId":"b2"}' },
  {
    name: 'add_manual_region',
    call: (c) => c.addManualRegion('00ff', 10, 20, 30, 40, 'object'),
    command: 'add_manual_region',
    wire: '{"itemId":"00ff","x":10,"y":20,"w":30,"h":40,"kind":"object"}',
  },
  {
    name: 'create_subject_from_faces',
    call: (c) => c.createSubjectFromFaces(['f1'], 'pet', 'Rex'),
    command: 'create_subject_from_faces',
    wire: '{"faceIds":["f1"],"kind":"pet","name":"Rex"}',
  },
  { name: 'forget_share', call: (c) => c.forgetShare('ab12'), command: 'forget_share', wire: '{"shortCode":"ab12"}' },
  { name: 'kill_engine_process', call: (c) => c.killEngineProcess(4242), command: 'kill_engine_process', wire: '{"pid":4242}' },
  {
    name: 'send_feedback',
    call: (c) => c.sendFeedback('bug', '', 'it broke'),
    command: 'send_feedback',
    wire: '{"kind":"bug","email":"","message":"it broke"}',
  },
  { name: 'set_update_check_enabled', call: (c) => c.setUpdateCheckEnabled(false), command: 'set_update_check_enabled', wire: '{"on":false}' },
  { name: 'log_ui_error without a stack', call: (c) => c.logUiError('boom'), command: 'log_ui_error', wire: '{"message":"boom","stack":null}' },
  {
    name: 'suggestions_for_subject',
    call: (c) => c.suggestionsForSubject('s1', 30),
    command: 'suggestions_for_subject',
    wire: '{"subjectId":"s1","limit":30}',
  },
  // an absent value is left out (undefined slipping through a caller)
  {
    name: 'absent description key is left out',
    call: (c) => c.updateMediaText('00ff', undefined as unknown as null, null),
    command: 'update_media_text',
    wire: '{"id":"00ff","transcript":null}',
  },
  { name: 'generic invoke without arguments', call: (c) => c.invoke('geo_media'), command: 'geo_media', wire: '{}' },
];

describe('CommandClient commands', () => {
  it.each(commandCases)('$name', async ({ call, command, wire }) => {
    const p = new RecordingPlatform();
    await call(new CommandClient(p));
    expect(p.sent).toHaveLength(1);
    expect(p.sent[0]?.command).toBe(command);
    expect(p.sent[0]?.raw).toBe(wire);
  });

  it('passes the back end error text on unchanged', async () => {
    const p = new RecordingPlatform();
    p.invokeReply = () => Promise.reject('an album needs a name');
    const err = await new CommandClient(p).createAlbum('  ').catch((e: unknown) => e);
    expect(err).toBe('an album needs a name');
    expect(String(err)).toBe('an album needs a name');
  });

  it('log_ui_error swallows its own failure', async () => {
    const p = new RecordingPlatform();
    p.invokeReply = () => Promise.reject('Command log_ui_error not found');
    await expect(new CommandClient(p).logUiError('x', 'stack')).resolves.toBeUndefined();
  });
});

describe('CommandClient platform operations', () => {
  const pickCases: { name: string; answer: PickAnswer; want: string | null }[] = [
    { name: 'cancelled', answer: null, want: null },
    { name: 'empty list', answer: [], want: null },
    { name: 'two paths give the first', answer: ['/a', '/b'], want: '/a' },
    { name: 'one path', answer: '/photos', want: '/photos' },
  ];
  it.each(pickCases)('pickFolder: $name', async ({ answer, want }) => {
    const p = new RecordingPlatform();
    p.pickAnswer = answer;
    expect(await new CommandClient(p).pickFolder()).toBe(want);
  });

  it('revealInFolder sends a single path as a list of one', async () => {
    const p = new RecordingPlatform();
    const c = new CommandClient(p);
    await c.revealInFolder('/a/b.jpg');
    await c.revealInFolder(['/x', '/y']);
    expect(p.reveals).toEqual([['/a/b.jpg'], ['/x', '/y']]);
  });
});

describe('Subscriptions', () => {
  it('releases a registration that completes after dispose and never runs its handler', async () => {
    const p = new RecordingPlatform();
    p.holdRegistrations = true;
    const c = new CommandClient(p);
    const subs = new Subscriptions();
    const seen: unknown[] = [];
    subs.add(c.subscribe('enrich:done', subs.guard((m) => seen.push(m.payload))));
    subs.dispose();
    p.completeRegistrations();
    await new Promise((r) => setTimeout(r, 0));
    p.fire('enrich:done', { total: 1, done: 1, cancelled: false });
    expect(seen).toEqual([]);
    expect(p.listenerCount('enrich:done')).toBe(0);
  });

  it('delivers while mounted and releases every subscription on dispose', async () => {
    const p = new RecordingPlatform();
    const c = new CommandClient(p);
    const subs = new Subscriptions();
    const seen: unknown[] = [];
    subs.add(c.subscribe('index:progress', subs.guard((m) => seen.push(m.payload))));
    subs.add(c.subscribe('enrich:done', subs.guard((m) => seen.push(m.payload))));
    await new Promise((r) => setTimeout(r, 0));
    p.fire('index:progress', { found: 250 });
    subs.dispose();
    p.fire('index:progress', { found: 500 });
    expect(seen).toEqual([{ found: 250 }]);
    expect(p.listenerCount('index:progress') + p.listenerCount('enrich:done')).toBe(0);
  });
});

describe('parseShareOverLimit', () => {
  const cases: { name: string; input: unknown; want: ReturnType<typeof parseShareOverLimit> }[] = [
    {
      name: 'four fields',
      input: 'share over limit|12|10|5000|4000',
      want: { files: 12, maxFiles: 10, bytes: 5000, maxBytes: 4000 },
    },
    { name: 'three fields', input: 'share over limit|12|10|5000', want: null },
    { name: 'a field that is not a number', input: 'share over limit|12|ten|5000|4000', want: null },
    { name: 'an empty field', input: 'share over limit|12||5000|4000', want: null },
    {
      name: 'text before the marker and fields after the fourth',
      input: 'upload refused: share over limit|51|50|10|1073741824|extra|9',
      want: { files: 51, maxFiles: 50, bytes: 10, maxBytes: 1073741824 },
    },
    { name: 'no marker', input: 'share cancelled', want: null },
    { name: 'an Error value', input: new Error('share over limit|3|2|1|1'), want: { files: 3, maxFiles: 2, bytes: 1, maxBytes: 1 } },
    { name: 'infinite field', input: 'share over limit|Infinity|2|1|1', want: null },
  ];
  it.each(cases)('$name', ({ input, want }) => {
    expect(parseShareOverLimit(input)).toEqual(want);
  });

  it('reads the fields only up to a second marker', () => {
    // "4share over limit" is cut at the marker, leaving "4" as the fourth field.
    expect(parseShareOverLimit('share over limit|1|2|3|4share over limit|9|9|9|9')).toEqual({
      files: 1,
      maxFiles: 2,
      bytes: 3,
      maxBytes: 4,
    });
  });
});
