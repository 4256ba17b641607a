// A command client over a fake transport for view tests: every invocation is
// recorded with its wire name and arguments, replies come from a script, and
// events can be emitted to the subscribed handlers.

import { CommandClient, type Platform } from './client';
import type { DragDropEvent, EventMessage, PickAnswer, Unsubscribe, WindowHandle } from './platform';

export type Reply = (args: Record<string, unknown>) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class FakePlatform implements Platform {
  readonly windowLabel = 'main';
  readonly calls: Call[] = [];
  readonly replies = new Map<string, Reply>();
  private readonly handlers = new Map<string, Set<(msg: EventMessage) => void>>();
  private readonly dropHandlers = new Set<(e: DragDropEvent) => void>();
  pickAnswer: PickAnswer = null;
  /** When set, the picker fails with this text (a host without a picker answers "no folder picker"). */
  pickError: string | null = null;

  /** Scripts a command: a value or a function of the arguments; a thrown text becomes the error. */
  on(command: string, reply: Reply): this {
    this.replies.set(command, reply);
    return this;
  }

  /** Scripts a command to answer `answers` in turn, repeating the last; a text answer becomes the error. */
  sequence(command: string, answers: readonly unknown[]): this {
    let i = 0;
    return this.on(command, () => {
      const a = answers[Math.min(i++, answers.length - 1)];
      if (typeof a === 'string') throw a;
      return a;
    });
  }

  callsOf(command: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    const reply = this.replies.get(command);
    if (!reply) return Promise.reject(`not available yet: ${command}`);
    try {
      return Promise.resolve(reply(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (msg: EventMessage) => void): Promise<Unsubscribe> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return Promise.resolve(() => { set?.delete(handler); });
  }

  /** Delivers an event to every handler registered for it. */
  fire(event: string, payload: unknown): void {
    for (const h of this.handlers.get(event) ?? []) h({ event, payload });
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): Promise<void> {
    this.fire(event, payload);
    return Promise.resolve();
  }
  pickFolder(): Promise<PickAnswer> {
    return this.pickError !== null ? Promise.reject(this.pickError) : Promise.resolve(this.pickAnswer);
  }
  openUrl(): Promise<void> { return Promise.resolve(); }
  reveal(): Promise<void> { return Promise.resolve(); }
  fileAddress(path: string): string { return `/asset?path=${encodeURIComponent(path)}`; }
  onDragDrop(handler: (e: DragDropEvent) => void): Promise<Unsubscribe> {
    this.dropHandlers.add(handler);
    return Promise.resolve(() => { this.dropHandlers.delete(handler); });
  }
  drop(paths: string[]): void {
    for (const h of this.dropHandlers) h({ kind: 'drop', paths });
  }
  windowByLabel(): Promise<WindowHandle | null> { return Promise.resolve(null); }
  createWindow(label: string): WindowHandle { return { label }; }
  focusWindow(): Promise<void> { return Promise.resolve(); }
  onceWindowDestroyed(): Promise<Unsubscribe> { return Promise.resolve(() => undefined); }
  closeThisWindow(): Promise<void> { return Promise.resolve(); }
}

export function fakeClient(): { platform: FakePlatform; client: CommandClient } {
  const platform = new FakePlatform();
  return { platform, client: new CommandClient(platform) };
}
