import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient } from '../ipc/testClient';
import { ReprocessDialog } from './ReprocessDialog';

afterEach(cleanup);
const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

async function mount(count: number, secs: unknown) {
  const { platform, client } = fakeClient();
  platform.on('secs_per_photo', () => { if (secs instanceof Error) throw secs.message; return secs; });
  const onSkip = vi.fn();
  const onReprocess = vi.fn();
  render(<BackendContext.Provider value={client}><ReprocessDialog count={count} onSkip={onSkip} onReprocess={onReprocess} /></BackendContext.Provider>);
  await settle();
  return { onSkip, onReprocess };
}

describe('ReprocessDialog', () => {
  it.each([
    [120, 4.3, '120 items here were already understood. Reprocess them?', 'On this computer that has been taking about 4.3s a photo, so about 10 minutes - videos take longer.'],
    [1, 12.6, '1 item here was already understood. Reprocess it?', 'On this computer that has been taking about 13s a photo, so under a minute - videos take longer.'],
    [2, null, '2 items here were already understood. Reprocess them?', null],
    [2, new Error('sqlite: busy'), '2 items here were already understood. Reprocess them?', null],
  ])('%i items at %s seconds a photo', async (count, secs, question, estimate) => {
    await mount(count, secs);
    expect(document.querySelector('.dlg-sub')?.textContent).toBe(question);
    expect(document.querySelector('.dlg-est')?.textContent ?? null).toBe(estimate);
  });

  it('counts a click beside the card as Skip, and not one inside it', async () => {
    const { onSkip, onReprocess } = await mount(3, null);
    fireEvent.click(screen.getByRole('dialog'));
    expect(onSkip).not.toHaveBeenCalled();
    fireEvent.click(document.querySelector('.dlg-scrim') as Element);
    expect(onSkip).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByText('Reprocess'));
    expect(onReprocess).toHaveBeenCalledTimes(1);
  });
});
