// What both transports share: the subscribers of each event, and the host's
// own operations, which differ between transports only in how one call
// reaches the host.
import {
  HOST_EVENT_DRAG_DROP,
  type DragDropEvent,
  type EventMessage,
  type PickAnswer,
  type Unsubscribe,
} from './platform';

/** Handlers by event name; each registration is released on its own. */
export class EventHandlers {
  private readonly byEvent = new Map<string, Set<(msg: EventMessage) => void>>();

  add(event: string, handler: (msg: EventMessage) => void): Unsubscribe {
    let set = this.byEvent.get(event);
    if (!set) this.byEvent.set(event, (set = new Set()));
    // A wrapper per registration, so the same function subscribed twice is released twice.
    const h = (msg: EventMessage) => handler(msg);
    set.add(h);
    return () => {
      this.byEvent.get(event)?.delete(h);
    };
  }

  deliver(event: string, payload: unknown): void {
    const set = this.byEvent.get(event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h({ event, payload });
      } catch (e) {
        // One handler's failure must not keep the event from the others.
        queueMicrotask(() => {
          throw e;
        });
      }
    }
  }
}

/** The host operations every transport offers, over its own `hostCall`. */
export abstract class HostOperations {
  protected readonly handlers = new EventHandlers();

  /** Runs one of the host's own operations; rejects with its error text. */
  protected abstract hostCall(operation: string, args: Record<string, unknown>): Promise<unknown>;
  abstract listen(event: string, handler: (msg: EventMessage) => void): Promise<Unsubscribe>;

  async pickFolder(): Promise<PickAnswer> {
    return (await this.hostCall('pick_folder', {})) as PickAnswer;
  }

  async openUrl(url: string): Promise<void> {
    await this.hostCall('open_url', { url });
  }

  async reveal(paths: string[]): Promise<void> {
    await this.hostCall('reveal', { paths });
  }

  onDragDrop(handler: (e: DragDropEvent) => void): Promise<Unsubscribe> {
    return this.listen(HOST_EVENT_DRAG_DROP, (msg) => handler(msg.payload as DragDropEvent));
  }
}
